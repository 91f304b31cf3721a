/*
 * Runs the creation steps and the reload thread against a real settings file, a controllable
 * tracer and a module of test channels. A test writes the file, starts the reconfigurator, and
 * then polls the tracer or the observer until the thread has caught up. The thread reloads at each
 * period even when the file is unchanged, so the observer's count also tells how many reloads have
 * gone by.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "creation_sequence.h"
#include "testing/trace/services_module.h"
#include "trace_fixture.h"

namespace {

namespace fs = std::filesystem;
using trace_test::Utf8;

// Short against the one second that Eventually allows: up to 50 periods fit into it.
constexpr uint32_t kPeriodMs = 20;

// Written on the reload thread and read from the test thread, so the mutex guards each access to
// the records. Settings are stored as copies, which lets a test look at them after the call has
// returned.
class RecordingObserver : public vexsdk::TraceSettingsObserver {
public:
    void OnTraceSettingsChanged(const vexsdk::TraceSettings& settings) override {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(settings);
    }
    size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_.size();
    }
    // Returns a copy because a reference into the vector could dangle once the next record makes
    // it grow. Needs at least one record, as back() on an empty vector is undefined; wait for
    // count() first.
    vexsdk::TraceSettings last() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_.back();
    }

private:
    mutable std::mutex mutex_;
    std::vector<vexsdk::TraceSettings> records_;
};

// Polls for at most a second.
bool Eventually(const std::function<bool()>& condition) {
    // The steady clock is used because it does not jump when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class ReconfiguratorTest : public trace_test::TraceFixture {
protected:
    ReconfiguratorTest() {
        fs::create_directories(dir.path() / "logs");
        module.log().Reset();
    }

    // Replaced by a rename, so that the thread never reads half a file.
    void Rewrite(const trace_test::Entries& changes) {
        const std::string path = WriteConf(changes);
        fs::rename(path, conf_path());
    }
    fs::path conf_path() const { return program_dir / "vexlog.conf"; }

    size_t Count(const std::string& text, int32_t level) const {
        size_t n = 0;
        for (const auto& line : tracer.lines()) n += line.text == text && line.level == level;
        return n;
    }
    // For lines whose end varies, such as a path or an error message; Count needs the whole text
    // to match.
    bool HasPrefix(const std::string& prefix, int32_t level) const {
        for (const auto& line : tracer.lines()) {
            if (line.level == level && line.text.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }

    vextest::trace::ServicesModule module;
    RecordingObserver observer;
};

TEST_F(ReconfiguratorTest, CreationDumpsThenReloadsUntilStopped) {
    WriteConf({{"Level", "dbg"}});
    trace_test::CreatedTrace created;
    trace_test::RunCreationSteps(&locator, module.handle(), &tracer, &observer, kPeriodMs, created);
    EXPECT_TRUE(HasPrefix("LOGGING: Dir: " + (dir.path() / "logs").string(), 750));
    EXPECT_EQ(Count("Trace level is now 'DBG'", 100), 1u);
    // The lines checked above were written by this thread during creation. This one comes from the
    // new thread, so it has to be waited for.
    ASSERT_TRUE(Eventually([&] { return Count("Reconfigurator thread started", 800) == 1; }));

    Rewrite({{"Level", "err"}});
    ASSERT_TRUE(Eventually([&] { return tracer.level() == 300; }));
    // Three more reloads of the same settings go by before the line is counted, so a level line
    // repeated at each reload would give more than 1.
    const size_t seen = observer.count();
    ASSERT_TRUE(Eventually([&] { return observer.count() >= seen + 3; }));
    EXPECT_EQ(Count("Trace level is now 'ERR'", 100), 1u);
    EXPECT_EQ(observer.last().level, 300);

    // A missing file doesn't end the thread: the level goes to 1000 and the destination to None,
    // while the tracer still has a channel.
    fs::remove(conf_path());
    ASSERT_TRUE(Eventually([&] { return tracer.level() == 1000; }));
    EXPECT_EQ(Count("Trace level is now 'ANY'", 100), 1u);
    EXPECT_TRUE(tracer.has_channel());
    const auto events = module.log().Take();
    // With fewer than two events, size() - 2 below would wrap around to a huge index.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "format ");
    EXPECT_EQ(observer.last().destination, vexsdk::None);

    // Stop has ten periods, 200 ms, to return. The finishing line is then checked without polling,
    // so it must have been written by the time Stop returns.
    const auto before = std::chrono::steady_clock::now();
    created.reconfigurator->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(kPeriodMs * 10));
    EXPECT_EQ(Count("Reconfigurator thread finished", 800), 1u);
}

TEST_F(ReconfiguratorTest, MalformedFileAtCreationIsAppliedWithoutDump) {
    // Starts at a level other than 1000, so that the check below shows that the defaults were
    // really applied.
    tracer.SetLevel(700);
    WriteConf({{"Level", "bogus"}});
    trace_test::CreatedTrace created;
    trace_test::RunCreationSteps(&locator, module.handle(), &tracer, &observer, kPeriodMs, created);
    EXPECT_FALSE(HasPrefix("LOGGING: ", 750));
    // The manager received the defaults that the failed load left.
    EXPECT_EQ(tracer.level(), 1000);
    EXPECT_EQ(Count("Trace level is now 'ANY'", 100), 1u);

    // A reload of the same file traces the failure and applies what it read.
    ASSERT_TRUE(Eventually([&] { return observer.count() >= 1; }));
    EXPECT_TRUE(HasPrefix("Error reloading '" + conf_path().string() + "': ", 300));
    // The failed reload gives a mixture: the directory comes from the file, while the level stays
    // at its default because "bogus" can't be read.
    EXPECT_EQ(Utf8(observer.last().directory), (dir.path() / "logs").string());
    EXPECT_EQ(observer.last().level, 1000);
}

TEST_F(ReconfiguratorTest, FailedChannelCreationEndsTheThread) {
    // The module refuses the file channel class, so the settings load but can't be applied. Unlike
    // a malformed file, this failure ends the thread.
    module.log().fail_entry_class = tracer::kFileChannelClassId;
    module.log().entry_failure = static_cast<oxa::result_t>(0x80000045);
    vexsdk::TraceManager manager(&locator, module.handle(), "", "vex_");
    vexsdk::Reconfigurator reconfigurator(&locator, &manager, &observer, kPeriodMs);
    reconfigurator.Start(WriteConf());
    ASSERT_TRUE(Eventually([&] { return Count("Reconfigurator thread finished", 800) == 1; }));
    EXPECT_TRUE(HasPrefix("Error in reconfigurator thread: ", 300));
    // Three periods, 60 ms, give a thread that was still running the time to reach the observer.
    std::this_thread::sleep_for(std::chrono::milliseconds(kPeriodMs * 3));
    EXPECT_EQ(observer.count(), 0u);
    // Stop must also work on a thread that has already ended by itself.
    reconfigurator.Stop();
}

TEST_F(ReconfiguratorTest, StopRacesReloads) {
    const std::string path = WriteConf({{"Level", "dbg"}});
    vexsdk::TraceManager manager(&locator, module.handle(), "", "vex_");
    // Reloads come every millisecond, and the wait runs through 0, 1, 2 and 3 ms, so Stop meets
    // the thread at different points of its work.
    for (int i = 0; i < 20; ++i) {
        vexsdk::Reconfigurator reconfigurator(&locator, &manager, &observer, 1);
        reconfigurator.Start(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 4));
        reconfigurator.Stop();
    }
    // Only the balance is checked: each start needs its finish, while the number of starts is left
    // open.
    EXPECT_EQ(Count("Reconfigurator thread started", 800), Count("Reconfigurator thread finished", 800));
}

}  // namespace
