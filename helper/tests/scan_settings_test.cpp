// The scan service's settings, the SDK trace settings file and the names of SDK numbers.

#include <gtest/gtest.h>

#include <cstdlib>

#include "SdkCodeNames.h"
#include "TimeText.h"
#include "scan_service_support.h"

namespace {

using scantest::MapConfig;

// Keeps each write in order, so a test can check both the level and the exact words. The text is
// copied because a string_view may point at a buffer that ends with the call.
class CollectingLogger : public brthelper::Logger {
public:
    void write(int level, std::string_view text) override { lines.push_back({level, std::string(text)}); }
    std::vector<scantest::LogLine> lines;
};

// A program folder that is removed with the test. The program file itself is never created: the
// loader only gets its path, and the tests expect that path's parent folder as the program folder.
struct Folder {
    vextest::TempDir dir;
    // The lambdas hold the path and the number by value, so the seams stay usable after this call
    // returns. The default of 12 hardware threads is what the row without keys turns into 6 pool
    // threads.
    SettingsSeams seams(unsigned hardware = 12) {
        const std::filesystem::path exe = dir / "BRT-VEX";
        return SettingsSeams{[exe](std::error_code&) { return exe; }, [hardware] { return hardware; }};
    }
};

// One case: the keys to load, a function that reads a single setting back as text, and that text.
// Reading through a function lets numbers, paths and headers share one table.
struct SettingsRow {
    std::map<std::string, std::string> values;
    std::function<std::string(const VexSettings&)> field;
    std::string expected;
};

// Replaces the temporary program folder by a fixed word, so that expected paths can be written
// down. The slash belongs to the prefix test: with /tmp/a as the folder, /tmp/a/work becomes
// <dir>/work, while /tmp/ab/work stays as it is.
std::string Relative(const VexSettings& s, const std::filesystem::path& path) {
    return path.string().rfind(s.programDir.string() + "/", 0) == 0
               ? "<dir>/" + path.string().substr(s.programDir.string().size() + 1)
               : path.string();
}

TEST(ScanSettings, KeysGiveTheirClampedOrDefaultValues) {
    const auto timeout = [](const VexSettings& s) { return std::to_string(s.scanTimeoutMs); };
    const auto threads = [](const VexSettings& s) { return std::to_string(s.threadsCount); };
    const auto period = [](const VexSettings& s) { return std::to_string(s.updatePeriodMs); };
    const auto port = [](const VexSettings& s) { return std::to_string(s.proxyPort); };
    const auto type = [](const VexSettings& s) { return std::to_string(static_cast<int>(s.monitoringType)); };
    const auto work = [](const VexSettings& s) { return Relative(s, s.workPath); };
    const auto update = [](const VexSettings& s) { return s.updatePath.string(); };
    const auto headers = [](const VexSettings& s) { return s.scoreHeader + "|" + s.statusHeader + "|" + s.methodHeader; };
    // A readable value outside the range moves to the nearest limit: 20m is 1200000 ms and ends at
    // 600000. An unreadable one takes the default instead, so junk gives 30000 and not the minimum
    // of 2000. A relative update path or a URL leaves the path empty, while a relative work path
    // is put below the program folder.
    const std::vector<SettingsRow> rows = {
        {{{"as.scan_timeout", "1000"}}, timeout, "2000"},
        {{{"as.scan_timeout", "1s"}}, timeout, "2000"},
        {{{"as.scan_timeout", "20m"}}, timeout, "600000"},
        {{{"as.scan_timeout", "45s"}}, timeout, "45000"},
        {{{"as.scan_timeout", "junk"}}, timeout, "30000"},
        {{{"as.threads_count", "0"}}, threads, "1"},
        {{{"as.threads_count", "-3"}}, threads, "1"},
        {{}, threads, "6"},
        {{{"as.update_period", "60000"}}, period, "300000"},
        {{{"as.update_period", "1h"}}, period, "3600000"},
        {{{"as.proxy_port", "70000"}}, port, "65535"},
        {{{"as.proxy_port", "-1"}}, port, "0"},
        {{{"monitoring.type", "HeartBeat"}}, type, "1"},
        {{{"monitoring.type", "BOTH"}}, type, "3"},
        {{{"monitoring.type", "off"}}, type, "0"},
        {{{"as.work_path", "data/work"}}, work, "<dir>/data/work"},
        {{{"as.work_path", "/var/spool/work"}}, work, "/var/spool/work"},
        {{}, work, "<dir>/work"},
        {{{"as.update_path", "updates"}}, update, ""},
        {{{"as.update_path", "http://updates.example/vex"}}, update, ""},
        {{{"as.update_path", "/srv/updates"}}, update, "/srv/updates"},
        {{{"main.score_header", "X-Score"}}, headers, "X-Score|X-VEX-Status|X-VEX-Method"},
    };
    Folder folder;
    CollectingLogger logger;
    for (const auto& row : rows) {
        // Each row gets a configuration of its own, so a key from one row can't reach the next.
        const VexSettings s = LoadVexSettings(MapConfig(row.values), logger, folder.seams());
        EXPECT_EQ(row.field(s), row.expected) << (row.values.empty() ? "(none)" : row.values.begin()->first + "=" +
                                                                                      row.values.begin()->second);
    }
    // Clamped and unreadable values are replaced silently: none of the rows above may log a line.
    EXPECT_TRUE(logger.lines.empty());
}

TEST(ScanSettings, HardwareThreadsGiveTheDefaultPoolSize) {
    Folder folder;
    CollectingLogger logger;
    // The default is half the hardware threads, rounded down and at least 1: 5 gives 2, and 3
    // gives 1. Zero is a real input, since the standard library reports 0 when it can't tell the
    // number.
    for (const auto& [hardware, expected] : std::vector<std::pair<unsigned, int>>{{0, 1}, {3, 1}, {4, 2}, {5, 2}, {8, 4}}) {
        EXPECT_EQ(LoadVexSettings(MapConfig(), logger, folder.seams(hardware)).threadsCount, expected) << hardware;
    }
}

// Compares two loaded settings objects, not two configurations, so a key that is absent counts
// with its default value.
TEST(ScanSettings, OnlyEngineFieldsNeedReinitialization) {
    Folder folder;
    CollectingLogger logger;
    const std::map<std::string, std::string> base = {{"as.scan_timeout", "5s"}, {"as.proxy_port", "3128"}};
    const VexSettings current = LoadVexSettings(MapConfig(base), logger, folder.seams());
    // Timeout, thread count, header names and monitoring type can change without a new engine. The
    // proxy, cloud and update path rows can't.
    const std::vector<std::pair<std::pair<std::string, std::string>, bool>> rows = {
        {{"as.scan_timeout", "9s"}, false},  {{"as.threads_count", "3"}, false},
        {{"main.score_header", "X"}, false}, {{"monitoring.type", "both"}, false},
        {{"as.proxy_port", "8080"}, true},   {{"as.use_cloud", "false"}, true},
        {{"as.update_path", "/srv/u"}, true}, {{"as.proxy_password", "secret"}, true},
    };
    for (const auto& [change, expected] : rows) {
        // Starting from a fresh copy of the base keeps every row to one changed key. The
        // assignment below overwrites a key the base has, such as the proxy port, and adds one it
        // lacks.
        auto values = base;
        values[change.first] = change.second;
        EXPECT_EQ(current.needsReinitialization(LoadVexSettings(MapConfig(values), logger, folder.seams())), expected)
            << change.first;
    }
    // A key that leaves the file returns to its default at the next load.
    const VexSettings withoutCloud = LoadVexSettings(MapConfig({{"as.use_cloud", "false"}}), logger, folder.seams());
    const VexSettings lostLine = LoadVexSettings(MapConfig(), logger, folder.seams());
    // Without the key the cloud is on, so losing the line that said false is a change the engine
    // has to follow.
    EXPECT_TRUE(lostLine.useCloud);
    EXPECT_TRUE(withoutCloud.needsReinitialization(lostLine));
}

// The loader goes on with relative paths when the program's path can't be found, and reports the
// failure as one error line.
TEST(ScanSettings, UnknownProgramFolderLogsAndUsesTheCurrentFolder) {
    vextest::TempDir cwd;
    const auto previous = std::filesystem::current_path();
    // The fallback writes vexlog.conf into the current folder, so the test moves to a temporary
    // one to catch that file. The current folder belongs to the whole process.
    std::filesystem::current_path(cwd.path());
    CollectingLogger logger;
    // Reports the failure through the error code and returns an empty path, without throwing.
    const SettingsSeams failing{[](std::error_code& error) {
                                    error = std::make_error_code(std::errc::no_such_file_or_directory);
                                    return std::filesystem::path();
                                },
                                [] { return 8u; }};
    const VexSettings s = LoadVexSettings(MapConfig(), logger, failing);
    // Goes back before the first assertion: a failing ASSERT_EQ returns from the test at once and
    // would leave later tests in a folder that is being removed.
    std::filesystem::current_path(previous);
    ASSERT_EQ(logger.lines.size(), 1u);
    EXPECT_EQ(logger.lines[0].level, brthelper::Logger::error);
    // The system's wording is taken from the same error code, so the check doesn't depend on the
    // platform's message text.
    EXPECT_EQ(logger.lines[0].text, "Can't get working directory for settings: " +
                                        std::make_error_code(std::errc::no_such_file_or_directory).message());
    EXPECT_EQ(s.workPath, "./work");
    EXPECT_EQ(s.basesPath, "./bases");
    EXPECT_EQ(s.heartbeatPath, "./heartbeat.json");
    EXPECT_EQ(s.socketPath, "./monitor.sock");
    // With no known folder the Dir element is written empty, in its short form, instead of holding
    // a dot.
    EXPECT_NE(vextest::ReadFile(cwd / "vexlog.conf").find("<Logging><Dir/><Level>"), std::string::npos);
}

TEST(SdkLogConfig, IsWrittenByteForByte) {
    Folder folder;
    CollectingLogger logger;
    // The settings that are returned don't matter here. Loading has the side effect of writing
    // vexlog.conf into the program folder, and that file is read back.
    const auto text = [&](const std::map<std::string, std::string>& values) {
        LoadVexSettings(MapConfig(values), logger, folder.seams());
        return vextest::ReadFile(folder.dir / "vexlog.conf");
    };
    const std::string expected = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Logging><Dir>" +
                                 folder.dir.path().string() +
                                 "</Dir><Level>dbg</Level><CleanOld>no</CleanOld><WriteToSyslog>no</WriteToSyslog>"
                                 "<SizeLimit>0</SizeLimit><SaveMIMEs><Enable>false</Enable><MIMEFolder>./MIME"
                                 "</MIMEFolder></SaveMIMEs></Logging>";
    EXPECT_EQ(text({{"as.log_level", "DEBUG"}}), expected);
    // The second load finds the file already there and must replace it, not append to it.
    EXPECT_EQ(text({{"as.log_level", "DEBUG"}}), expected);
    // The temporary name must be gone once the load is over.
    EXPECT_FALSE(std::filesystem::exists(folder.dir / "vexlog.conf.tmp"));
    // Level words are matched without regard to case, and a word outside the known ones gives non,
    // just as a missing key does.
    for (const auto& [level, word] : std::vector<std::pair<std::string, std::string>>{
             {"Info", "inf"}, {"warn", "wrn"}, {"ERROR", "err"}, {"trace", "non"}, {"fatal", "non"}, {"", "non"}}) {
        std::map<std::string, std::string> values;
        // An empty level stands for a key that is not set at all, which is different from a key
        // with an empty value.
        if (!level.empty()) {
            values["as.log_level"] = level;
        }
        EXPECT_NE(text(values).find("<Level>" + word + "</Level>"), std::string::npos) << level;
    }
}

TEST(SdkLogConfig, EscapesTheFolderAndFailsTheLoadWhenItCannotBeWritten) {
    vextest::TempDir dir;
    CollectingLogger logger;
    // Both characters are legal in a Linux folder name but have a meaning in XML, so they must
    // reach the file as entities.
    const std::filesystem::path odd = dir / "a&b<c";
    std::filesystem::create_directories(odd);
    const SettingsSeams oddSeams{[odd](std::error_code&) { return odd / "BRT-VEX"; }, [] { return 4u; }};
    LoadVexSettings(MapConfig(), logger, oddSeams);
    EXPECT_NE(vextest::ReadFile(odd / "vexlog.conf").find("<Dir>" + dir.path().string() + "/a&amp;b&lt;c</Dir>"),
              std::string::npos);

    // Tests run as root: a folder below a regular file is what cannot be written.
    const std::filesystem::path file = dir.Write("plain", "x");
    const SettingsSeams blocked{[file](std::error_code&) { return file / "BRT-VEX"; }, [] { return 4u; }};
    // A trace settings file that can't be written ends the load with an exception, unlike the
    // unknown program folder, which is only logged.
    EXPECT_THROW(LoadVexSettings(MapConfig(), logger, blocked), std::runtime_error);
}

// The numbers are not continuous: 12 lies in a gap between two named results and 4 in a gap
// between events. Each table is also tried just past its last name, and -1 becomes 4294967295 as
// an unsigned number, which must give the fallback as well.
TEST(SdkCodeNames, NamesAndFallbacks) {
    EXPECT_EQ(ResultCodeName(0), "VEX_S_OK");
    EXPECT_EQ(ResultCodeName(11), "VEX_E_CANCELED");
    EXPECT_EQ(ResultCodeName(12), "Unknown result");
    EXPECT_EQ(ResultCodeName(16), "VEX_E_TIMEOUT");
    EXPECT_EQ(ResultCodeName(24), "VEX_E_UPDATE_FAILED");
    EXPECT_EQ(ResultCodeName(25), "Unknown result");
    EXPECT_EQ(StatusName(8), "VEX_STATUS_QUARANTINED");
    EXPECT_EQ(StatusName(9), "Unknown status");
    EXPECT_EQ(StatusName(static_cast<uint32_t>(-1)), "Unknown status");
    EXPECT_EQ(EventCodeName(4), "Unknown event");
    EXPECT_EQ(EventCodeName(9), "VEX_EVENT_PROXY_AUTHORIZATION_FAILED");
    EXPECT_EQ(EventCodeName(10), "Unknown event");
}

// The unit is chosen from the whole milliseconds before rounding. That is why 59999 stays in
// seconds and prints as 60.00 s, while one millisecond more prints as 1.00 m.
TEST(TimeText, FormatDuration) {
    const std::vector<std::pair<int64_t, std::string>> rows = {
        {0, "0 ms"}, {999, "999 ms"}, {1000, "1.00 s"}, {1500, "1.50 s"}, {59999, "60.00 s"}, {60000, "1.00 m"}};
    for (const auto& [ms, text] : rows) {
        EXPECT_EQ(FormatDuration(ms), text) << ms;
    }
}

}  // namespace
