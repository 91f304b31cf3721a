/*
 * Checks the settings calls of the C interface by what a caller can observe: the status returned
 * and the lines added to the trace file. A test takes a mark, makes a call and looks only at the
 * lines that follow the mark. Table tests hand their rows to RunCases, which plays them in order
 * on one engine, so a row can depend on what an earlier row changed. Doubles stand in for the
 * in-process engine and the backup controller and record how they were made; they have to be
 * installed before the call that creates the object.
 */
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "api/frame.h"
#include "sdk_fixture.h"
#include "testing/vexsdk_engine/doubles.h"

namespace sdk_test {
namespace {

namespace fs = std::filesystem;

// Tail of the return line for a successful call. It is compared as part of a whole line, so both
// the bracketed code and the wording count.
const std::string kOk = "[VEX_S_OK] Operation completed successfully";

// The engine exists before a test body starts, so the log already holds the creation lines; a test
// that counts lines has to take a mark first.
class Settings : public SdkTest {
protected:
    // A fatal failure in here makes GoogleTest skip the test body, so no test runs with a handle
    // of 0.
    void SetUp() override { Create(); }
};

// Reads the log from its start, because the lines were written during SetUp, before a mark could
// be taken. Each entry must equal a complete line, down to the two spaces after "settings:", but
// their order is not checked.
TEST_F(Settings, CreationTrace) {
    const auto lines = Log();
    for (const std::string& line : {
             "API CALL: VEX_CreateEngine, apiVersion=1, workingDir='" + work() + "', updateDir='" + bases() + "'",
             std::string("VEX SDK version: 6.0.0.313"), std::string("Platform info: arch: 'x64'"),
             std::string("Platform info: sysarch: 'x64'"), std::string("Platform info: os: 'Linux-50'"),
             "VEX SDK settings:  bases directory: " + bases(), std::string("Engine::InitProxyProvider()")}) {
        EXPECT_TRUE(Contains(lines, line)) << line;
    }
}

// Call hook that receives the name of the API function being entered. Only VEX_SetTimeout gets the
// out_of_range text the test looks for; another name throws a different text, so a hook called
// with the wrong name fails the comparison.
[[noreturn]] void ThrowRange(const char* name) {
    if (std::string(name) == "VEX_SetTimeout") throw std::out_of_range("range made to fail");
    throw std::logic_error("unexpected call");
}

// Pins the exact lines around one call, first for success and then for an exception raised inside
// it.
TEST_F(Settings, TimeoutFrameLines) {
    size_t mark = Mark();
    EXPECT_EQ(VEX_SetTimeout(engine_, 2000), VEX_S_OK);
    EXPECT_EQ(Since(mark), (std::vector<std::string>{"API CALL: VEX_SetTimeout, timeout_ms=2000",
                                                      "API CALL: VEX_SetTimeout returned: " + kOk}));

    // The hook outlives this test unless it is put back, so the previous one is kept and restored
    // before the first ASSERT, which could leave the function early.
    const auto previous = vexsdk::api::SetCallHook(ThrowRange);
    mark = Mark();
    // The exception must not cross the C interface: it turns into VEX_E_FAILED, and its text is
    // traced at level ERR between the call line and the return line, which makes three lines.
    EXPECT_EQ(VEX_SetTimeout(engine_, 2000), VEX_E_FAILED);
    vexsdk::api::SetCallHook(previous);
    const auto lines = Since(mark);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "API CALL: VEX_SetTimeout, timeout_ms=2000");
    EXPECT_EQ(lines[1], "VEX_SetTimeout: range made to fail");
    EXPECT_EQ(LevelOf("VEX_SetTimeout: ", mark), "ERR");
    EXPECT_EQ(lines[2],
              "API CALL: VEX_SetTimeout returned: [VEX_E_FAILED] Operation has failed. See SDK traces for more details");
}

// One row of a table test: a call, the status it must return and, optionally, a trace text.
struct Case {
    const char* what;
    std::function<int32_t(VexEngineHandle)> call;
    int32_t expected;
    const char* traced;  // a line that must follow, or a piece of one (null: none looked for)
};

// Plays the rows in order on the same engine. The two callables are passed in because Since and
// Mark are protected in the fixture and out of reach for a free function; the lambdas are written
// inside a test body, which has access.
void RunCases(SdkTest& test, VexEngineHandle engine, const std::vector<Case>& cases,
              const std::function<std::vector<std::string>(size_t)>& since, const std::function<size_t()>& mark) {
    (void)test;
    for (const Case& c : cases) {
        // Taken anew for each row, so a matching line left by an earlier row cannot satisfy this
        // one.
        const size_t at = mark();
        EXPECT_EQ(c.call(engine), c.expected) << c.what;
        if (!c.traced) continue;
        const auto lines = since(at);
        // A piece of a line is enough here, unlike the whole-line comparison of Contains, so rows
        // can quote just the part that matters.
        const bool found = std::any_of(lines.begin(), lines.end(),
                                       [&](const std::string& l) { return l.find(c.traced) != std::string::npos; });
        EXPECT_TRUE(found) << c.what << ": " << c.traced;
    }
}

TEST_F(Settings, SettersAndLists) {
    const std::vector<Case> cases = {
        {"timeout 1999", [](auto e) { return VEX_SetTimeout(e, 1999); }, VEX_E_BAD_PARAMETER,
         "Parameter timeoutMs must be greater or equal 2000 milliseconds"},
        {"timeout 2000", [](auto e) { return VEX_SetTimeout(e, 2000); }, VEX_S_OK, nullptr},
        {"timeout 0", [](auto e) { return VEX_SetTimeout(e, 0); }, VEX_S_OK, nullptr},
        {"cache 4194303", [](auto e) { return VEX_SetCloudCacheSize(e, 4194303); }, VEX_S_OK,
         "API CALL: VEX_SetCloudCacheSize, cacheSize=4194303 KB"},
        {"threads 0", [](auto e) { return VEX_SetMaxAsyncCheckThreads(e, 0); }, VEX_S_OK,
         "API CALL: VEX_SetMaxAsyncCheckThreads, threadCount 0 replaced by default value 16"},
        {"reputation 0 0", [](auto e) { return VEX_ConfigureReputationFiltering(e, 0, 0); }, VEX_S_OK,
         "messageTTL=0 minutes, storageSize=0 MiB"},
        {"query 16", [](auto e) { return VEX_IsOptionEnabled(e, 16); }, VEX_E_BAD_PARAMETER,
         "API CALL: VEX_IsOptionEnabled, option=[UNKNOWN](16)"},
        {"query 0xFFFFFFFF", [](auto e) { return VEX_IsOptionEnabled(e, 0xFFFFFFFFu); }, VEX_E_BAD_PARAMETER,
         "Invalid/unknown option id: 4294967295"},
        {"enable HEURISTIC (on)", [](auto e) { return VEX_EnableOption(e, 0); }, VEX_S_FALSE, nullptr},
        {"enable CYRILLIC (off)", [](auto e) { return VEX_EnableOption(e, 15); }, VEX_S_OK, nullptr},
        {"query CYRILLIC", [](auto e) { return VEX_IsOptionEnabled(e, 15); }, VEX_S_TRUE, nullptr},
        {"query EASTERN", [](auto e) { return VEX_IsOptionEnabled(e, 12); }, VEX_S_FALSE, nullptr},
        {"ip 10.0.0.300", [](auto e) { return VEX_AddToList(e, VEX_LIST_WHITE_IP, "10.0.0.300"); },
         VEX_E_BAD_PARAMETER, "address is not IPv4"},
        {"ip 256.1.1.1", [](auto e) { return VEX_AddToList(e, VEX_LIST_WHITE_IP, "256.1.1.1"); }, VEX_E_BAD_PARAMETER,
         "address is not IPv4"},
        {"ip 10.0.0.1", [](auto e) { return VEX_AddToList(e, VEX_LIST_WHITE_IP, "10.0.0.1"); }, VEX_S_OK,
         "API CALL: VEX_AddToList, list_type=WHITE_IP(2), item='10.0.0.1'"},
        {"ip 10.0.0.1 again", [](auto e) { return VEX_AddToList(e, VEX_LIST_WHITE_IP, "10.0.0.1"); }, VEX_S_FALSE,
         nullptr},
        {"email a@", [](auto e) { return VEX_AddToList(e, VEX_LIST_WHITE_EMAIL, "a@"); }, VEX_E_BAD_PARAMETER,
         "address is not valid email address"},
        {"email a@b", [](auto e) { return VEX_AddToList(e, VEX_LIST_WHITE_EMAIL, "a@b"); }, VEX_S_OK, nullptr},
        {"list type 8", [](auto e) { return VEX_AddToList(e, 8, "x"); }, VEX_E_BAD_PARAMETER,
         "Invalid/unknown list type: 8"},
        {"null item", [](auto e) { return VEX_AddToList(e, VEX_LIST_BLACK_PHRASE, nullptr); }, VEX_E_BAD_PARAMETER,
         "item=NULL"},
        {"invalid handle", [](auto) { return VEX_SetTimeout(99, 2000); }, VEX_E_BAD_PARAMETER, nullptr},
    };
    RunCases(*this, engine_, cases, [&](size_t m) { return Since(m); }, [&] { return Mark(); });

    // Refused before the lock and the lookup, with no line at all.
    for (const VexEngineHandle handle : {engine_, VexEngineHandle{99}}) {
        const size_t mark = Mark();
        // 4194304 KB times 1024 is 4294967296 bytes, one more than 32 bits can hold, while the
        // 4194303 KB accepted above comes to 4294966272. The answer is the same for a live handle
        // and for 99.
        EXPECT_EQ(VEX_SetCloudCacheSize(handle, 4194304), VEX_E_BAD_PARAMETER);
        EXPECT_EQ(Log().size(), mark);
    }
}

// Turning anti-spam off blocks its dependent calls with VEX_E_SERVICE_DISABLED, but the CLOUD and
// ANTI_SPAM options can still be queried.
TEST_F(Settings, ServiceRuleWhileAntiSpamIsOff) {
    ASSERT_EQ(VEX_DisableOption(engine_, VEX_OPTION_ANTI_SPAM), VEX_S_OK);
    size_t mark = Mark();
    EXPECT_EQ(VEX_IsOptionEnabled(engine_, VEX_OPTION_HEURISTIC), VEX_E_SERVICE_DISABLED);
    // Comparing the complete list shows that a refused query leaves its call line and nothing
    // else, in particular no return line.
    EXPECT_EQ(Since(mark), std::vector<std::string>{"API CALL: VEX_IsOptionEnabled, option=HEURISTIC(0)"});
    EXPECT_EQ(VEX_IsOptionEnabled(engine_, VEX_OPTION_CLOUD), VEX_S_TRUE);
    EXPECT_EQ(VEX_IsOptionEnabled(engine_, VEX_OPTION_ANTI_SPAM), VEX_S_FALSE);
    mark = Mark();
    EXPECT_EQ(VEX_AddToList(engine_, VEX_LIST_BLACK_PHRASE, "x"), VEX_E_SERVICE_DISABLED);
    EXPECT_EQ(Since(mark).size(), 1u);
    // The switch itself has to work while the service is off, or there would be no way to turn it
    // back on.
    EXPECT_EQ(VEX_EnableOption(engine_, VEX_OPTION_ANTI_SPAM), VEX_S_OK);
}

// The settings are made before initialisation because they are refused afterwards. Zero asks for a
// default: 0 threads shows up as 16, and 0 and 0 for reputation as 40 minutes and 100 MB. The
// cache line gives bytes, 4194303 * 1024 = 4294966272, and the timeout was never set, so it shows
// its default of 6000 ms.
TEST_F(Settings, InprocModeTracesTheSettingsAndFreezesThem) {
    vextest::sdk::ScopedInprocEngine inproc;
    ASSERT_EQ(VEX_SetCloudCacheSize(engine_, 4194303), VEX_S_OK);
    ASSERT_EQ(VEX_SetMaxAsyncCheckThreads(engine_, 0), VEX_S_OK);
    ASSERT_EQ(VEX_ConfigureReputationFiltering(engine_, 0, 0), VEX_S_OK);
    // Placed after the setters, so that only lines written by the initialisation are counted.
    size_t mark = Mark();
    ASSERT_EQ(VEX_InitializeInprocMode(engine_), VEX_S_OK);
    auto lines = Since(mark);
    const auto settings_lines = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("VEX SDK settings:  ", 0) == 0;
    });
    // Catches a settings line that is added or dropped, which the selected lines below would not
    // reveal.
    EXPECT_EQ(settings_lines, 21);
    for (const char* line : {"VEX SDK settings:  option is  ON: HEURISTIC",
                             "VEX SDK settings:  option is OFF: EASTERN_LANGUAGES_FILTRATION",
                             "VEX SDK settings:  timeout: 6000 ms", "VEX SDK settings:  max async check thread count: 16",
                             "VEX SDK settings:  cloud cache size: 4294966272 bytes",
                             "VEX SDK settings:  content reputation messageTTL: 40 minute(s)",
                             "VEX SDK settings:  content reputation storageSize: 100 MB"}) {
        EXPECT_TRUE(Contains(lines, line)) << line;
    }
    // One engine is made, with the working folder given at creation, even though the handle was
    // created before the double was installed.
    EXPECT_EQ(inproc.record().made, 1);
    EXPECT_EQ(inproc.record().working_dir, work());
    EXPECT_EQ(inproc.record().trace_levels.size(), 1u);

    mark = Mark();
    EXPECT_EQ(VEX_InitializeInprocMode(engine_), VEX_E_ALREADY_INITIALIZED);
    bool found = false;
    for (const auto& l : Since(mark)) found = found || l.find("VEX SDK has already been initialized in inproc mode") != std::string::npos;
    EXPECT_TRUE(found);

    // Calls refused once the in-process mode runs. Their arguments are acceptable in themselves,
    // for example a timeout of 3000, so the refusal comes from the state and not from a parameter
    // check.
    const std::vector<std::function<int32_t()>> frozen = {
        [&] { return VEX_SetCloudCacheSize(engine_, 1); },
        [&] { return VEX_EnableOption(engine_, 15); },
        [&] { return VEX_DisableOption(engine_, 0); },
        [&] { return VEX_ConfigureReputationFiltering(engine_, 1, 1); },
        [&] { return VEX_SetMaxAsyncCheckThreads(engine_, 3); },
        [&] { return VEX_SetTimeout(engine_, 3000); },
        [&] { return VEX_AddToList(engine_, VEX_LIST_BLACK_PHRASE, "x"); },
        [&] { return VEX_SetEventCallback(engine_, nullptr, nullptr); },
    };
    for (const auto& call : frozen) EXPECT_EQ(call(), VEX_E_ALREADY_INITIALIZED);
    // Option 15 is off and option 0 is on by default, and the frozen calls tried to flip both; the
    // old values show that a refused call has no side effect.
    EXPECT_EQ(VEX_IsOptionEnabled(engine_, 15), VEX_S_FALSE) << "nothing changed";
    EXPECT_EQ(VEX_IsOptionEnabled(engine_, 0), VEX_S_TRUE) << "nothing changed";
    EXPECT_EQ(VEX_AddToList(engine_, VEX_LIST_BLACK_PHRASE, nullptr), VEX_E_BAD_PARAMETER) << "the item check comes first";
    EXPECT_EQ(VEX_SetProxySettings(engine_, "proxy", 8080, nullptr, nullptr, 0), VEX_S_OK) << "allowed at any time";
}

// A system error thrown while the engine is being made is translated by its error number: EACCES
// becomes VEX_E_ACCESS_DENIED. Only the start of the line is compared, since Boost appends the
// system's own message to "open".
TEST_F(Settings, InprocModeWithoutEngineAndSystemErrors) {
    vextest::sdk::ScopedInprocEngine inproc;
    inproc.record().fail = [] { throw boost::system::system_error(EACCES, boost::system::generic_category(), "open"); };
    const size_t mark = Mark();
    EXPECT_EQ(VEX_InitializeInprocMode(engine_), VEX_E_ACCESS_DENIED);
    EXPECT_TRUE(AnyStartsWith(Since(mark),
                              "API CALL: VEX_InitializeInprocMode error: [VEX_E_ACCESS_DENIED] Access to file is denied, "
                              "description: open"));
    // With the failure removed, the same handle initialises, so the failed attempt did not leave
    // it marked as initialised.
    inproc.record().fail = nullptr;
    EXPECT_EQ(VEX_InitializeInprocMode(engine_), VEX_S_OK) << "a failed initialisation may be repeated";
}

// Follows the backup folder and the number of controllers made through a series of changes.
TEST_F(Settings, BackupSettings) {
    vextest::sdk::ScopedBackupController controllers;
    // The engine made before the stand-in was installed: replace it by one made with it.
    ASSERT_EQ(VEX_DestroyEngine(engine_), VEX_S_OK);
    // This engine makes the first recorded controller, made[0], for the default folder.
    Create();
    // Neither 0 nor 1, so the check below proves that the call wrote the value.
    uint16_t enable = 9;
    const char* folder = nullptr;
    // Has to be an ASSERT: if the call failed, folder would still be null and could not be turned
    // into a string below.
    ASSERT_EQ(VEX_GetDatabasesBackupSettings(engine_, &enable, &folder), VEX_S_OK);
    EXPECT_EQ(enable, 1);
    EXPECT_EQ(std::string(folder), bases() + "/updater/vexsdk6/backup");

    const std::string t = (temp_ / "t").string();
    // The folder handed in is only a parent; the engine adds this tail to it.
    const std::string derived = t + "/vexsdk6/backup";
    std::string returned;
    // The rows form one sequence. Passing t twice gives VEX_S_OK both times, while passing the
    // derived path, which is already in use, gives VEX_S_FALSE. A null folder keeps the current
    // one, and an empty one goes back to the default. A bad handle gives VEX_E_NOT_INITIALIZED
    // here, not the VEX_E_BAD_PARAMETER of VEX_SetTimeout.
    const std::vector<Case> cases = {
        {"folder", [&](auto e) { return VEX_SetDatabasesBackupSettings(e, 1, t.c_str()); }, VEX_S_OK,
         "API CALL: VEX_SetDatabasesBackup, enable=true backupFolder=\""},
        {"same folder", [&](auto e) { return VEX_SetDatabasesBackupSettings(e, 1, t.c_str()); }, VEX_S_OK, nullptr},
        {"returned text", [&](auto e) { return VEX_SetDatabasesBackupSettings(e, 1, derived.c_str()); }, VEX_S_FALSE,
         nullptr},
        {"null folder while on", [&](auto e) { return VEX_SetDatabasesBackupSettings(e, 1, nullptr); }, VEX_S_FALSE,
         nullptr},
        {"off", [&](auto e) { return VEX_SetDatabasesBackupSettings(e, 0, nullptr); }, VEX_S_OK,
         "enable=false backupFolder=\"NULL\""},
        {"off again", [&](auto e) { return VEX_SetDatabasesBackupSettings(e, 0, t.c_str()); }, VEX_S_FALSE, nullptr},
        {"enable 2", [&](auto e) { return VEX_SetDatabasesBackupSettings(e, 2, t.c_str()); }, VEX_E_BAD_PARAMETER,
         "VEX_SetDatabasesBackup: "},
        {"invalid handle get", [&](auto) { return VEX_GetDatabasesBackupSettings(99, &enable, &folder); },
         VEX_E_NOT_INITIALIZED, nullptr},
        {"invalid handle set", [&](auto) { return VEX_SetDatabasesBackupSettings(99, 1, t.c_str()); },
         VEX_E_NOT_INITIALIZED, nullptr},
        {"null out folder", [&](auto e) { return VEX_GetDatabasesBackupSettings(e, &enable, nullptr); },
         VEX_E_BAD_PARAMETER, "pBackupFolder is null"},
        {"null out enable", [&](auto e) { return VEX_GetDatabasesBackupSettings(e, nullptr, &folder); },
         VEX_E_BAD_PARAMETER, "enable is null"},
        {"on with empty folder", [&](auto e) { return VEX_SetDatabasesBackupSettings(e, 1, ""); }, VEX_S_OK, nullptr},
    };
    RunCases(*this, engine_, cases, [&](size_t m) { return Since(m); }, [&] { return Mark(); });
    EXPECT_TRUE(fs::is_directory(derived));
    ASSERT_EQ(VEX_GetDatabasesBackupSettings(engine_, &enable, &folder), VEX_S_OK);
    EXPECT_EQ(std::string(folder), bases() + "/updater/vexsdk6/backup") << "the empty text gives the default";
    // The trace names these calls without the "Settings" ending of the C functions.
    EXPECT_TRUE(AnyStartsWith(Log(), "API CALL: VEX_GetDatabasesBackup returned: "));

    const auto& made = controllers.record().made;
    // The four are creation, t, t again and the empty folder; the rows answered with VEX_S_FALSE
    // or an error make none.
    ASSERT_EQ(made.size(), 4u);
    EXPECT_EQ(made[1].first, derived);
    EXPECT_EQ(made[1].second, ::getpid());
    EXPECT_EQ(controllers.record().live, 1) << "enable 0 dropped one, the others were replaced";
}

}  // namespace
}  // namespace sdk_test
