/*
 * Runs a TraceManager against a services module and a tracer that record what is done to them.
 * Each test applies settings and then reads back some of the module's event log, the tracer's call
 * counts, level and channel, and its traced lines. The manager compares new settings with the
 * previous ones, so the steps of a test build on each other and cannot be reordered. Cleaning is
 * checked on real files in the fixture's directory.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "trace_fixture.h"
#include "trace_mgr.h"
#include "testing/trace/services_module.h"

namespace {

namespace fs = std::filesystem;
using trace_test::Utf8;

// The module's event for SetFormat: the word "format", a blank, then the format string the manager
// uses for files and the console.
constexpr char kFileFormat[] = "format %Y-%m-%d-%X\t%p\tVEXSDK\t%I\t";

class TraceManagerTest : public trace_test::TraceFixture {
protected:
    TraceManagerTest() : logs(dir.path() / "logs"), pid(std::to_string(::getpid())) {
        // The directory has to exist, as the manager opens it but does not create it.
        fs::create_directories(logs);
        module.log().Reset();
        manager = std::make_unique<vexsdk::TraceManager>(&locator, module.handle(), "", "vex_");
    }

    static vexsdk::TraceSettings Settings(int32_t destination, const fs::path& directory, int32_t level,
                                          int32_t size_limit = 0, bool clean_old = false) {
        vexsdk::TraceSettings s;
        s.destination = destination;
        s.directory = oxa::StdStringToU16String(directory.string());
        s.level = level;
        s.size_limit = size_limit;
        s.clean_old = clean_old;
        return s;
    }
    // The level-100 announcements since the last call.
    std::vector<std::string> Announcements() {
        std::vector<std::string> texts;
        for (const auto& line : tracer.lines()) {
            if (line.level == 100) texts.push_back(line.text);
        }
        // Lines of other levels are dropped here too.
        tracer.Clear();
        return texts;
    }

    // Declared before manager and so destroyed after it; the manager keeps the raw module handle.
    vextest::trace::ServicesModule module;
    fs::path logs;
    std::string pid;
    std::unique_ptr<vexsdk::TraceManager> manager;
};

TEST_F(TraceManagerTest, Transitions) {
    const std::string log_file = "open " + (logs / ("vex_" + pid + ".log")).string();
    struct Step {
        const char* name;
        vexsdk::TraceSettings settings;
        std::vector<std::string> events;
        int set_channel;
        int set_level;
        std::vector<std::string> announced;
        int32_t level;
        bool channel;
    };
    // Each step starts from what the one above left. A limit of 2 becomes 2 * 1048576 = 2097152
    // bytes. Moving to None creates no channel: the console one gets a new formatter with an empty
    // format, and later file#2 is treated the same way. Level 0 is set but not announced, since
    // the level-100 notice no longer passes. The absent directory asks for 700 and ends with no
    // channel and level 0.
    const std::vector<Step> steps = {
        {"file", Settings(vexsdk::File, logs, 700),
         {"create file", log_file, "create formatter", kFileFormat, "target file#1.channel"}, 1, 1,
         {"Trace level is now 'INF'"}, 700, true},
        {"same again", Settings(vexsdk::File, logs, 700), {}, 0, 0, {}, 700, true},
        {"level only", Settings(vexsdk::File, logs, 800), {}, 0, 1, {"Trace level is now 'DBG'"}, 800, true},
        {"size limit only", Settings(vexsdk::File, logs, 800, 2, true),
         {"create rotating", "rotate vex_" + pid + "|" + logs.string() + "|0|2097152|0|0|true", "create formatter",
          kFileFormat, "target rotating#1.channel"},
         1, 1, {"Trace level is now 'DBG'"}, 800, true},
        {"syslog", Settings(vexsdk::Syslog, logs, 800),
         {"create syslog", "facility 8", "ident VEXSDK", "create formatter", "format %p %I ", "target syslog#1"}, 1, 1,
         {"Trace level is now 'DBG'"}, 800, true},
        {"console", Settings(vexsdk::Console, logs, 800),
         {"create console", "create formatter", kFileFormat, "target console#1"}, 1, 1,
         {"Trace level is now 'DBG'"}, 800, true},
        {"none keeps the channel", Settings(vexsdk::None, logs, 1000),
         {"create formatter", "format ", "target console#1"}, 1, 1, {"Trace level is now 'ANY'"}, 1000, true},
        {"file again", Settings(vexsdk::File, logs, 700),
         {"create file", log_file, "create formatter", kFileFormat, "target file#2.channel"}, 1, 1,
         {"Trace level is now 'INF'"}, 700, true},
        {"level 0", Settings(vexsdk::None, logs, 0), {"create formatter", "format ", "target file#2.channel"}, 1, 1,
         {}, 0, true},
        {"missing directory", Settings(vexsdk::File, dir.path() / "absent", 700), {}, 1, 1, {}, 0, false},
    };
    // A new target always has its level set and announced; an unchanged one only when it differs.
    for (const Step& step : steps) {
        tracer.ResetCounts();
        manager->ApplySettings(step.settings);
        EXPECT_EQ(module.log().Take(), step.events) << step.name;
        EXPECT_EQ(tracer.set_channel_calls(), step.set_channel) << step.name;
        EXPECT_EQ(tracer.set_level_calls(), step.set_level) << step.name;
        // Apply reads the current level once, whether or not it then sets one.
        EXPECT_EQ(tracer.get_level_calls(), 1) << step.name;
        EXPECT_EQ(Announcements(), step.announced) << step.name;
        EXPECT_EQ(tracer.level(), step.level) << step.name;
        EXPECT_EQ(tracer.has_channel(), step.channel) << step.name;
    }
    EXPECT_FALSE(fs::exists(dir.path() / "absent"));

    // The last step left no channel, so one is attached first for the destructor to take away.
    manager->ApplySettings(Settings(vexsdk::Console, logs, 700));
    ASSERT_TRUE(tracer.has_channel());
    tracer.ResetCounts();
    manager.reset();
    EXPECT_EQ(tracer.set_channel_calls(), 1);
    EXPECT_FALSE(tracer.has_channel());
}

TEST_F(TraceManagerTest, FailedOpenLeavesNoChannel) {
    module.log().fail_open = true;
    // The manager ignores the code Open returns and finds no channel, so the 700 asked for becomes
    // 0.
    manager->ApplySettings(Settings(vexsdk::File, logs, 700));
    EXPECT_FALSE(tracer.has_channel());
    EXPECT_EQ(tracer.level(), 0);
}

TEST_F(TraceManagerTest, CleaningOldLogs) {
    // Only the first two carry both the prefix and a log extension; the rest fail on the
    // extension, the prefix or the missing dot.
    for (const char* name : {"vex_77.log", "vex_5.enc1", "vex_5.txt", "other.log", "vex_5"}) dir.Write("logs/" + std::string(name), "x");
    // The name matches, but unlink cannot remove a directory, which forces the failure message.
    fs::create_directories(logs / "vex_9.log");

    // Syslog does not reach the cleaning code, even with clean_old set.
    manager->ApplySettings(Settings(vexsdk::Syslog, logs, 700, 0, true));
    EXPECT_TRUE(fs::exists(logs / "vex_77.log"));
    manager->ApplySettings(Settings(vexsdk::File, logs, 700, 0, true));
    for (const char* gone : {"vex_77.log", "vex_5.enc1"}) EXPECT_FALSE(fs::exists(logs / gone)) << gone;
    for (const char* kept : {"vex_5.txt", "other.log", "vex_5", "vex_9.log"}) EXPECT_TRUE(fs::exists(logs / kept)) << kept;
    bool traced = false;
    for (const auto& line : tracer.lines()) {
        if (line.text.rfind("Failed to remove old log file vex_9.log: ", 0) == 0) traced = line.level == 300;
    }
    EXPECT_TRUE(traced);

    // A size-limit change of a file target reopens it without cleaning.
    dir.Write("logs/vex_78.log", "x");
    // clean_old is still true here; the unchanged directory is what skips the cleaning.
    manager->ApplySettings(Settings(vexsdk::File, logs, 700, 3, true));
    EXPECT_TRUE(fs::exists(logs / "vex_78.log"));
}

}  // namespace
