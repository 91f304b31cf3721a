// The trace objects of the services library, configured by the SDK's trace manager as an engine
// does it, from the vexlog.conf beside this program.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "common/scheduled_task.h"
#include "oem/helpers/qv_sdk/thread.h"
#include "oem/helpers/tracer/trace_objects.h"
#include "oxa/rtl/trace.h"
#include "services_fixture.h"
#include "testing/oxa/host_object.h"
#include "testing/temp_dir.h"
#include "testing/trace/trace_log.h"
#include "trace_mgr.h"
#include "vexsdk_trace_settings.h"

namespace qv_service_test {
namespace {

namespace fs = std::filesystem;

// Sends one line at the given level as traced code would. A level the tracer does not admit gives
// an inactive record, and the text is dropped without an error.
void Write(oxa::ITracer* tracer, int32_t level, const std::string& text) {
    oxa::TraceRecord record(tracer, level);
    if (!record.active()) return;
    oxa::TextFormatStream stream(record);
    stream.WriteText(text.data(), text.size());
}

// Joins a tracer taken from the services locator with the SDK's trace manager. Until a test calls
// ApplySettings the tracer has no channel, so each test applies its settings first or checks that
// silent state.
class TraceObjectsTest : public ServicesTest {
protected:
    TraceObjectsTest() : tracer(oxa::GetTracer(locator())) {}
    // The file name depends on the process id alone, so tests in one process share it; removing it
    // keeps one test's lines out of the next one's. A file that was never created is no error
    // here.
    ~TraceObjectsTest() override { fs::remove(fs::path(VEX_TRACE_DIR) / ("vex_" + std::to_string(::getpid()) + ".log")); }

    vexsdk::TraceSettings Settings() {
        vexsdk::TraceSettings settings;
        EXPECT_TRUE(settings.LoadFile(locator(), VEX_VEXLOG_CONF));
        return settings;
    }
    int32_t Level() {
        oxa::RefPtr<tracer::ITraceControl> control;
        EXPECT_EQ(oxa::Query(tracer.get(), control), 0);
        // A value that matches no expected level, so a failed GetLevel cannot pass for a real one.
        int32_t level = -1;
        EXPECT_EQ(control->GetLevel(&level), 0);
        return level;
    }

    oxa::RefPtr<oxa::ITracer> tracer;
    vexsdk::TraceManager manager{locator(), root.library(), "", "vex_"};
};

TEST_F(TraceObjectsTest, FileLinesCarryTheFormattersPrefix) {
    char* buffer = nullptr;
    EXPECT_NE(tracer->OpenRecord(300, &buffer, 64), 0) << "a record without a channel";
    EXPECT_EQ(buffer, nullptr);

    manager.ApplySettings(Settings());
    EXPECT_EQ(Level(), 800);
    // The level from the configuration is 800, so a record at 800 still passes and one at 1000
    // does not.
    Write(tracer.get(), 800, "admitted at DBG");
    Write(tracer.get(), 1000, "dropped at DBG");

    std::ifstream file(fs::path(VEX_TRACE_DIR) / ("vex_" + std::to_string(::getpid()) + ".log"));
    const std::regex prefix(R"(^\d{4}-\d\d-\d\d-\d\d:\d\d:\d\d\t[^\t]*\tVEXSDK\t[^\t]*\t)");
    size_t count = 0;
    for (std::string line; std::getline(file, line); ++count) EXPECT_TRUE(std::regex_search(line, prefix)) << line;
    // Without this an empty or missing file would pass, as the loop above would check nothing.
    EXPECT_GT(count, 0u);
    const auto lines = vextest::trace::ReadTraceLog(VEX_TRACE_DIR);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "admitted at DBG"), lines.end());
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "dropped at DBG"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Trace level is now 'DBG'"), lines.end());
}

TEST_F(TraceObjectsTest, TheLibraryTracesItsOwnActions) {
    manager.ApplySettings(Settings());
    struct Job : vextest::oxa::HostObject<oxa::IRunnable> {
        void Run() override {}
    } job;
    {
        // The inner scope destroys the task, which puts the "job removed" line in the log before
        // it is read.
        vexsdk::ScheduledTask task(locator());
        task.Start(&job, 3600000);
    }
    {
        // With a queue limit of 0 the check "size >= limit" holds for an empty queue, so AddTask
        // is refused before a thread is considered.
        qv_sdk::ThreadPool pool(locator(), {0, 1, 1000});
        struct Nothing : qv_sdk::ThreadPool::Task {
            explicit Nothing(oxa::IServiceLocator* locator) : Task(locator) {}
            void Execute() override {}
        };
        auto* task = new Nothing(locator());
        EXPECT_THROW(pool.AddTask(task), oxa::CheckResultFailedException);
        // The refused task still has the reference it was created with, which the test must give
        // back.
        task->Release();
    }
    const auto lines = vextest::trace::ReadTraceLog(VEX_TRACE_DIR);
    for (const char* expected : {"scheduler: job added, period 3600000 ms", "scheduler: job removed",
                                 "thread pool: task refused, queue full (limit 0)"}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
    }
}

TEST_F(TraceObjectsTest, RotatingFilesStayUnderTheLimit) {
    vextest::TempDir dir;
    vexsdk::TraceSettings settings = Settings();
    settings.directory = oxa::StdStringToU16String(dir.path().string());
    settings.size_limit = 1;
    manager.ApplySettings(settings);
    const std::string text(1000, 'x');
    // This makes 3145 lines of more than 1000 bytes each, over three times the 1048576 byte limit,
    // so the file rotates repeatedly and yet two files remain.
    for (int i = 0; i < 3 * 1048576 / 1000; ++i) Write(tracer.get(), 700, text);
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        ++files;
        EXPECT_LE(entry.file_size(), 1048576u + text.size() + 100) << entry.path();
    }
    EXPECT_EQ(files, 2u) << "the current file and the one before it";
}

// The console is standard error: a child's standard output, the peer's stream, stays empty.
TEST(ConsoleChannelTest, WritesToStandardErrorOnly) {
    int out[2];
    int err[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(err), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        // Leaving by _exit afterwards keeps stdio buffers inherited from the parent from being
        // flushed into the pipes.
        TraceOneLine(vexsdk::Console, "to the console");
        ::_exit(0);
    }
    ::close(out[1]);
    ::close(err[1]);
    int status = 0;
    // Waiting before reading works because the child's few lines fit in the pipe buffers.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Reads to end of file, which comes only because the parent has closed its own copies of the
    // write ends.
    auto drain = [](int fd) {
        std::string text;
        char chunk[4096];
        for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
        ::close(fd);
        return text;
    };
    const std::string standard_output = drain(out[0]);
    const std::string standard_error = drain(err[0]);
    EXPECT_EQ(standard_output, "");
    EXPECT_NE(standard_error.find("\tVEXSDK\tINF\tto the console\n"), std::string::npos) << standard_error;
}

}  // namespace
}  // namespace qv_service_test
