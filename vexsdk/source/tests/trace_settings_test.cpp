/*
 * Loads variants of a trace configuration file into TraceSettings and checks the fields, or the
 * text of the exception when the file is refused. WriteConf writes a base file with some entries
 * changed and extra XML added, and returns its path for LoadFile. The program directory comes from
 * the fixture, because a relative Dir is resolved against it. The last test checks what Dump
 * traces and at which level.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oxa/rtl/exceptions.h"
#include "trace_fixture.h"
#include "vexsdk_trace_settings.h"

namespace {

using trace_test::Entries;
using trace_test::Utf8;

class TraceSettingsTest : public trace_test::TraceFixture {};

TEST_F(TraceSettingsTest, LoadingTable) {
    const std::string bin = program_dir.string();
    struct Case {
        const char* name;
        // A nullopt value removes the element, as the missing SizeLimit case needs.
        Entries changes;
        std::string extra;
        int32_t level;
        int32_t destination;
        std::string directory;  // empty: not checked
        std::string error;      // a fragment of the failure text; empty: loads
    };
    // Settings a case does not name keep the base file's values, among them level 700. Level names
    // are trimmed, so " DBG " gives 800, but "any" and a plain number are refused. "non" turns the
    // destination to None even with both outputs on, and console beats syslog. A relative
    // "logs/./a/../b" loses "./" and "a/../" and lands in logs/b under the program directory.
    const std::vector<Case> cases = {
        {"level with blanks", {{"Level", " DBG "}}, "", 800, vexsdk::File, "", ""},
        {"any", {{"Level", "any"}}, "", 0, 0, "", "Invalid WriteLog value at node 'Level', row 5, column 3"},
        {"number", {{"Level", "1000"}}, "", 0, 0, "", "Invalid WriteLog value at node 'Level', row 5, column 3"},
        {"word", {{"Level", "debug"}}, "", 0, 0, "", "Invalid WriteLog value at node 'Level', row 5, column 3"},
        {"non silences", {{"Level", "non"}, {"WriteToSyslog", "true"}, {"OutputToConsole", "true"}}, "", 0,
         vexsdk::None, "", ""},
        {"console wins", {{"WriteToSyslog", "true"}, {"OutputToConsole", "true"}}, "", 700, vexsdk::Console, "", ""},
        {"syslog", {{"WriteToSyslog", "yes"}, {"OutputToConsole", "no"}}, "", 700, vexsdk::Syslog, "", ""},
        {"file", {}, "", 700, vexsdk::File, "", ""},
        {"no size limit", {{"SizeLimit", std::nullopt}}, "", 0, 0, "", " 'SizeLimit' section is missing"},
        {"relative dir", {{"Dir", "logs/./a/../b"}}, "", 700, vexsdk::File, bin + "/logs/b", ""},
        {"empty dir", {{"Dir", ""}}, "", 700, vexsdk::File, bin, ""},
    };
    for (const Case& c : cases) {
        const std::string path = WriteConf(c.changes, c.extra);
        // Fresh for each case, so a value cannot carry over from the last one.
        vexsdk::TraceSettings settings;
        try {
            EXPECT_TRUE(settings.LoadFile(&locator, path)) << c.name;
            EXPECT_TRUE(c.error.empty()) << c.name << ": loaded";
            EXPECT_EQ(settings.level, c.level) << c.name;
            EXPECT_EQ(settings.destination, c.destination) << c.name;
            if (!c.directory.empty()) {
                EXPECT_EQ(Utf8(settings.directory), c.directory) << c.name;
            }
        } catch (const oxa::CheckFailedException& e) {
            const std::string message = Utf8(e.message);
            EXPECT_EQ(message.rfind("Error in configuration file '" + path + "': ", 0), 0u) << c.name << ": " << message;
            // An empty fragment is found at position 0, so the check below is what catches an
            // unexpected exception.
            EXPECT_NE(message.find(c.error), std::string::npos) << c.name << ": " << message;
            EXPECT_FALSE(c.error.empty()) << c.name << ": " << message;
        }
    }
}

TEST_F(TraceSettingsTest, DirectoryAboveTheRoot) {
    vexsdk::ScopedProgramLinkReader at_opt_x(ProgramReader("/opt/x/prog"));
    vexsdk::TraceSettings settings;
    // From /opt/x, two of the four ".." reach the root; the two left over are kept behind it.
    ASSERT_TRUE(settings.LoadFile(&locator, WriteConf({{"Dir", "../../../.."}})));
    EXPECT_EQ(Utf8(settings.directory), "/../..");
}

TEST_F(TraceSettingsTest, SaveMimes) {
    vexsdk::TraceSettings settings;
    ASSERT_TRUE(settings.LoadFile(&locator, WriteConf()));
    EXPECT_FALSE(settings.save_mimes.enabled);
    EXPECT_TRUE(settings.save_mimes.folder.empty());

    ASSERT_TRUE(settings.LoadFile(&locator, WriteConf({}, "  <SaveMIMEs><MIMEFolder>/var/mimes</MIMEFolder></SaveMIMEs>\n")));
    EXPECT_FALSE(settings.save_mimes.enabled);
    EXPECT_EQ(Utf8(settings.save_mimes.folder), "/var/mimes");

    // The same object is loaded again, so this also shows that the folder from the load before is
    // cleared.
    ASSERT_TRUE(settings.LoadFile(&locator, WriteConf({}, "  <SaveMIMEs><Enable>on</Enable></SaveMIMEs>\n")));
    EXPECT_TRUE(settings.save_mimes.enabled);
    EXPECT_TRUE(settings.save_mimes.folder.empty());
}

TEST_F(TraceSettingsTest, DumpOfTheDefaults) {
    vexsdk::TraceSettings settings;
    EXPECT_FALSE(settings.LoadFile(&locator, (program_dir / "vexlog.conf").string()));
    // A file that is not there leaves the record as it was: no directory.
    settings.Dump(&tracer);
    const std::vector<std::string> expected = {
        "LOGGING: Dir: ", "LOGGING: WriteLog: ANY",       "LOGGING: SizeLimit: 0 MiB",
        "LOGGING: CleanOld: no",                 "LOGGING: Destination: none",  "LOGGING: SaveMIMEs/Enabled: no",
        "LOGGING: SaveMIMEs/MIMEFolder: ",
    };
    EXPECT_EQ(tracer.texts(), expected);
    for (const auto& line : tracer.lines()) EXPECT_EQ(line.level, 750);

    tracer.Clear();
    // Dump traces at 750, above this threshold, so nothing gets through.
    tracer.set_threshold(700);
    settings.Dump(&tracer);
    EXPECT_TRUE(tracer.texts().empty());
}

}  // namespace
