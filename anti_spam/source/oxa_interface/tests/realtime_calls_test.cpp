/*
 * Runs the VEXLantrel calls in this process against a fake real-time library, which is found
 * through the plug-in information in a base. A test writes a base, starts through the fixture,
 * then compares the return code, the captured log and the record the fake keeps of what it was
 * given. That record is shared by the whole process, so SetUp zeroes it, and a test sets the
 * fake's answers or exceptions after that and before the call they affect. A counting allocator is
 * installed for the length of a test, and a non-empty leak report at its end fails the test.
 */
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "VEXLantrel.h"
#include "realtime_fixture.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/temp_dir.h"

namespace {

using namespace wrappertest;
namespace fs = std::filesystem;

const std::string kConfig = "lantrel-config-bytes";
// Nine bytes, one more than the library reads, so a stamp longer than needed is shown to be
// accepted.
const std::string kStamp = std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09", 9);

void Log(uint32_t, const char*, int) {}

class RealtimeCalls : public testing::Test {
protected:
    void SetUp() override {
        ResetRealtime();
        previous_ = vex_get_allocator();
        vex_set_allocator(allocator_.get());
        fs::create_directories(work_);
    }
    void TearDown() override {
        // The old allocator goes back before allocator_ is destroyed with the fixture, so no dead
        // allocator stays installed.
        vex_set_allocator(previous_);
        EXPECT_EQ(allocator_.LeakReport(), "");
    }

    // The file name is fixed, so two bases in one test need two directories.
    std::string Base(std::initializer_list<std::pair<uint32_t, std::string>> sections, const fs::path& dir = {}) {
        const std::string path = ((dir.empty() ? dir_.path() : dir) / "vex.base").string();
        WriteStorage(path, sections);
        return path;
    }
    std::string FullBase(const fs::path& dir = {}) {
        return Base({{kPluginsInformationSection, RealtimeInformation()},
                     {kRealtimeConfigSection, kConfig},
                     {kRealtimeStampSection, kStamp}},
                    dir);
    }

    // config_ keeps raw pointers into base_ and work_string_. Both are members, so config_ can
    // still be passed to later calls once this returns; another Start replaces base_ and with it
    // the path.
    int Start(const std::string& base, void** context) {
        base_ = base;
        config_ = {base_.data(), work_string_.data(), nullptr};
        return VEXLantrelStartEx(&locator_mark_, &caller_mark_, &config_, &environment_, context);
    }

    // Matches at position 0 alone, so the error detail after the prefix may vary.
    bool Logged(const std::string& prefix) const {
        for (const std::string& text : log_.texts()) {
            if (text.rfind(prefix, 0) == 0)
                return true;
        }
        return false;
    }

    vextest::CountingAllocator allocator_;
    const VEXAllocator* previous_ = nullptr;
    vextest::LogCapture log_;
    vextest::TempDir dir_;
    // Built from dir_, and work_string_ from this, so the three must stay declared in this order.
    fs::path work_ = dir_ / "work";
    std::string work_string_ = work_.string();
    std::string base_;
    LantrelStartConfig config_{};
    LantrelHostEnvironment environment_{Log, nullptr, nullptr, nullptr};
    // The addresses of these two marks are what counts: they must reach the library unchanged.
    int locator_mark_ = 0;
    int caller_mark_ = 0;
};

TEST_F(RealtimeCalls, StartHandsTheLibraryTheBasesConfigurationAndStampAndStopEndsIt) {
    void* context = nullptr;
    ASSERT_EQ(Start(FullBase(), &context), 0);
    ASSERT_NE(context, nullptr);
    // A reference to the live record, so the stop count read further down is current.
    const FakeRealtimeControl& fake = Realtime();
    EXPECT_EQ(fake.init_calls, 2);  // the query, then the start
    EXPECT_EQ(fake.start_calls, 1);
    EXPECT_EQ(fake.locator, &locator_mark_);
    EXPECT_EQ(fake.caller_data, &caller_mark_);
    EXPECT_EQ(fake.callbacks.log, reinterpret_cast<void*>(&Log));
    EXPECT_STREQ(fake.working_dir, work_string_.c_str());
    ASSERT_TRUE(fake.had_config);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(fake.config), fake.config_size), kConfig);
    ASSERT_TRUE(fake.had_stamp);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(fake.stamp), 8), kStamp.substr(0, 8));

    Realtime().need_restart_answer = 1;
    uint8_t restart = 0;
    EXPECT_EQ(VEXLantrelNeedRestart(context, base_.c_str(), &restart), 0);
    EXPECT_EQ(restart, 1);
    EXPECT_TRUE(log_.Contains("VEXLantrelNeedRestart (0) yes"));

    EXPECT_EQ(VEXLantrelStop(context), 0);
    EXPECT_EQ(fake.stop_calls, 1);
    // Starts at 1, so the 0 expected below must have been written by the call.
    uint8_t running = 1;
    EXPECT_EQ(VEXLantrelIsStarted(&config_, nullptr, &running), 0);
    EXPECT_EQ(running, 0);
}

TEST_F(RealtimeCalls, StartRefusesABaseWithoutItsConfigurationOrStamp) {
    const std::string info = RealtimeInformation();
    // An initializer_list does not own its elements. They stay alive here because the table is
    // brace-initialised in place and lasts to the end of the test.
    const struct {
        std::string base_name;
        std::initializer_list<std::pair<uint32_t, std::string>> sections;
        const char* line;
    } cases[] = {
        {"a", {{kPluginsInformationSection, info}, {kRealtimeStampSection, kStamp}},
         "VEXLantrelStartEx: no section with lantrel config in db. Error:"},
        {"b", {{kPluginsInformationSection, info}, {kRealtimeConfigSection, kConfig}},
         "VEXLantrelStartEx: no section with lantrel stamp in db. Error:"},
        // The library reads eight bytes of stamp.
        {"c", {{kPluginsInformationSection, info}, {kRealtimeConfigSection, kConfig}, {kRealtimeStampSection, "1234"}},
         "VEXLantrelStartEx: no section with lantrel stamp in db. Error:"},
    };
    for (const auto& c : cases) {
        fs::create_directories(dir_ / c.base_name);
        // Cases b and c expect the same line, so without this c could pass on what b logged.
        log_.Clear();
        void* context = nullptr;
        EXPECT_EQ(Start(Base(c.sections, dir_ / c.base_name), &context), 32) << c.line;
        EXPECT_TRUE(Logged(c.line)) << c.line;
        EXPECT_EQ(context, nullptr);
    }
    EXPECT_EQ(Realtime().start_calls, 0);
}

TEST_F(RealtimeCalls, AnotherProcessHoldingTheLockGives38WithoutAStart) {
    const std::string base = FullBase();
    // The lock file lies in the working directory handed to the library. The child process keeps
    // it for about five seconds at most, so the start has to follow at once.
    const LockHolder holder(work_ / kFakeRealtimeLockName);
    ASSERT_TRUE(holder.held());
    void* context = nullptr;
    EXPECT_EQ(Start(base, &context), 38);
    EXPECT_TRUE(Logged("VEXLantrelStartEx. Lantrel already started. Only one instance of lantrel should be started"));
    // One call is the query; a start that goes through makes two.
    EXPECT_EQ(Realtime().init_calls, 1);
    EXPECT_EQ(Realtime().start_calls, 0);
    EXPECT_EQ(context, nullptr);
}

TEST_F(RealtimeCalls, ALibraryExceptionIsLoggedAndWhatTheLibraryStoredIsStopped) {
    Realtime().throw_on_start = 1;
    snprintf(Realtime().throw_text, sizeof Realtime().throw_text, "%s", "no transport");
    void* context = nullptr;
    EXPECT_EQ(Start(FullBase(), &context), 31);
    EXPECT_TRUE(Logged("VEXLantrelStartEx: LantrelException: no transport"));
    // The wrapper itself stopped what the library had stored, so the caller gets a null context
    // and has nothing to stop.
    EXPECT_EQ(Realtime().stop_calls, 1);
    EXPECT_EQ(context, nullptr);
}

TEST_F(RealtimeCalls, StopAndRestartQuestionRefuseWhatTheyCannotUse) {
    EXPECT_EQ(VEXLantrelStop(nullptr), 1);
    // A non-null context with empty slots passes the null check and is refused for its contents:
    // 32, where a null pointer gives 1.
    void* gone[2] = {nullptr, nullptr};
    EXPECT_EQ(VEXLantrelStop(gone), 32);
    EXPECT_TRUE(Logged("VEXLantrelStop: Invalid lantrel context. Multiple stop calling is possible"));
    uint8_t answer = 0;
    EXPECT_EQ(VEXLantrelNeedRestart(nullptr, "b", &answer), 1);
    // The missing answer pointer is reported before the empty context, hence 1 and not 32.
    EXPECT_EQ(VEXLantrelNeedRestart(gone, "b", nullptr), 1);
    EXPECT_EQ(VEXLantrelNeedRestart(gone, "b", &answer), 32);
    void* context = nullptr;
    EXPECT_EQ(VEXLantrelStartEx(nullptr, nullptr, nullptr, nullptr, &context), 1);
    // No location information: the library cannot be bound.
    EXPECT_EQ(VEXLantrelVerifyData("x", 1, &answer), 32);
    EXPECT_EQ(VEXLantrelVerifyData(nullptr, 1, &answer), 1);
}

TEST_F(RealtimeCalls, AReadOnlyBaseStillConfiguresTheLibrary) {
    // The base gets a directory of its own, so that it can turn read-only while work_ stays
    // writable.
    const fs::path bases = dir_ / "bases";
    fs::create_directories(bases);
    const std::string base = FullBase(bases);
    // A mount namespace alone needs privileges; creating a user namespace with it can work without
    // them. If both are refused, the test is skipped.
    if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        GTEST_SKIP() << "no private mount namespace here (unshare refused): " << strerror(errno);
    // Stops the mounts below from propagating back to the namespace this one was copied from.
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    // Binding the directory onto itself makes it a mount of its own. The read-only flag takes a
    // second step, because a plain bind ignores it.
    ASSERT_EQ(mount(bases.c_str(), bases.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount(nullptr, bases.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << strerror(errno);
    // Proves the base really cannot be opened for writing, without which a successful start would
    // show nothing.
    ASSERT_LT(open(base.c_str(), O_RDWR), 0);

    void* context = nullptr;
    const int started = Start(base, &context);
    // Unmounted before the assertion, which leaves the test on failure and would otherwise leave
    // the directory mounted read-only.
    umount(bases.c_str());
    ASSERT_EQ(started, 0);
    EXPECT_TRUE(Realtime().had_config);
    EXPECT_TRUE(Realtime().had_stamp);
    EXPECT_EQ(VEXLantrelStop(context), 0);
}

}  // namespace
