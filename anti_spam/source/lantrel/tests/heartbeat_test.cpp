// The heartbeat files: made empty by Init, judged by their age, never re-created by a beat.

#include <gtest/gtest.h>
#include <sys/time.h>

#include <ctime>
#include <filesystem>

#include "lantrel/HeartBeat.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/realtime/realtime.h"
#include "testing/temp_dir.h"

namespace lantrel::sys_api {
namespace {

namespace fs = std::filesystem;

// Sets both file times to the given number of seconds ago; a negative number puts them in the
// future. A failed assertion leaves only this helper.
void SetAge(const fs::path& path, int64_t seconds) {
    const timeval when{static_cast<time_t>(time(nullptr) - seconds), 0};
    const timeval times[2] = {when, when};
    ASSERT_EQ(utimes(path.c_str(), times), 0);
}

TEST(HeartBeat, InitMakesTheThreeFilesEmpty) {
    vextest::CountingAllocator alloc;
    vextest::TempDir dir;
    // A file left by an earlier run, to show that Init cuts existing content and does not only
    // create missing files.
    dir.Write("lantrel.provider.beat", "old content");
    HeartBeat beat(alloc);
    ASSERT_EQ(beat.Init(dir.path().c_str()), 0);
    for (const char* name : {"lantrel.transport.beat", "lantrel.compiler.beat", "lantrel.provider.beat"}) {
        ASSERT_TRUE(fs::exists(dir / name)) << name;
        EXPECT_EQ(fs::file_size(dir / name), 0u) << name;
    }
    // Init also makes the files young, so nothing counts as old before the first beat.
    EXPECT_EQ(beat.AreBeatsOld(), 0);
    EXPECT_EQ(beat.Init(nullptr), 1);
}

TEST(HeartBeat, AFileOlderThanTheTimeOutIsOld) {
    struct Case {
        int64_t age;
        uint32_t timeout;  // 0: the default
        int old;
    };
    // The age must exceed the time-out, so 300 against the default of 300 is still young and 301
    // is old. A time stamp 100 seconds in the future counts as old as well.
    const Case cases[] = {{301, 0, 1}, {300, 0, 0}, {61, 60, 1}, {60, 60, 0}, {-100, 0, 1}};
    for (const Case& c : cases) {
        vextest::CountingAllocator alloc;
        vextest::TempDir dir;
        HeartBeat beat(alloc);
        ASSERT_EQ(beat.Init(dir.path().c_str()), 0);
        // For 0 no config is sent at all, which leaves the built-in time-out in force.
        if (c.timeout != 0) {
            const std::string config = vextest::RtEncode(
                "internal", "[{\"config\":[{\"heartbeat_timeout\":" + std::to_string(c.timeout) + "}]}]");
            ASSERT_EQ(beat.SetConfig(reinterpret_cast<const uint8_t*>(config.data()), config.size()), 0);
        }
        // The boundary ages hold only within one second of the clock: measure again if it ticked.
        int old = -1;
        for (int attempt = 0; attempt < 3; ++attempt) {
            const time_t start = time(nullptr);
            SetAge(dir / "lantrel.compiler.beat", c.age);
            old = beat.AreBeatsOld();
            // An unchanged second means the age that AreBeatsOld saw was exactly c.age. If the
            // clock ticked, 300 may have been seen as 301, so the file is aged and judged again.
            if (time(nullptr) == start) break;
        }
        EXPECT_EQ(old, c.old) << "age " << c.age << " timeout " << c.timeout;
        // A beat gives the file the current time, so the same file that was old is young at once.
        EXPECT_EQ(beat.BeatByType(kCompilerBeat), 0);
        EXPECT_EQ(beat.AreBeatsOld(), 0);
    }
}

TEST(HeartBeat, AMissingFileIsOldAndIsNotMadeAgain) {
    vextest::CountingAllocator alloc;
    vextest::TempDir dir;
    HeartBeat beat(alloc);
    ASSERT_EQ(beat.Init(dir.path().c_str()), 0);
    fs::remove(dir / "lantrel.compiler.beat");
    vextest::LogCapture log;
    // One missing file is enough, though the other two have just been made.
    EXPECT_EQ(beat.AreBeatsOld(), 1);
    EXPECT_TRUE(log.Contains("AreBeatsOld: can't get info about compiler status"));
    EXPECT_EQ(beat.BeatByType(kCompilerBeat), 1);
    // 2 is ENOENT: the beat only changes the times of an existing file, and utimes never creates
    // one.
    EXPECT_TRUE(log.Contains("Beat: utimes failed(2)"));
    EXPECT_FALSE(fs::exists(dir / "lantrel.compiler.beat"));
}

TEST(HeartBeat, AnUnknownTypeTouchesNothingAndNoStopIsAsked) {
    vextest::CountingAllocator alloc;
    vextest::TempDir dir;
    HeartBeat beat(alloc);
    ASSERT_EQ(beat.Init(dir.path().c_str()), 0);
    for (const char* name : {"lantrel.transport.beat", "lantrel.compiler.beat", "lantrel.provider.beat"}) {
        // 1000 seconds is well past the default of 300, so every file is old unless something
        // touches it.
        SetAge(dir / name, 1000);
    }
    vextest::LogCapture log;
    EXPECT_EQ(beat.BeatByType(4), 1);
    EXPECT_TRUE(log.Contains("HeartBeatTypeToFilename: invalid heartbeat type"));
    EXPECT_EQ(beat.AreBeatsOld(), 1);
    EXPECT_EQ(beat.IsStopRequested(), 0);
    const std::string bad = "\x05";
    // A single byte that does not decode as a config is refused with 1 and logged.
    EXPECT_EQ(beat.SetConfig(reinterpret_cast<const uint8_t*>(bad.data()), 1), 1);
    EXPECT_TRUE(log.Contains("HeartBeat: incorrect input data for SetConfig"));
}

}  // namespace
}  // namespace lantrel::sys_api
