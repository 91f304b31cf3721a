/*
 * Drives an engine through the C interface and checks what it logs, what it asks of the fake
 * loader and updater, and what it leaves behind. A test scripts the fakes, takes a log mark, makes
 * the call, then reads the lines since the mark and the recorded calls. Table-driven tests replace
 * the engine for a case with SdkTest::TearDown and Create, which keeps the fake loader open and
 * its state pointer usable. Script changes therefore outlive an engine and have to be reset
 * between cases. Option 6 is switched off again for a new engine, before initialisation.
 */
#include <dlfcn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>

#include "api/engine_table.h"
#include "dwc_engine/dwc_switch.h"
#include "inproc_engine.h"
#include "fake_loader_fixture.h"
#include "testing/update/update_folder.h"
#include "testing/vexsdk_engine/doubles.h"

namespace sdk_test {
namespace {

namespace fs = std::filesystem;
using vextest::fake_loader::State;

// RTLD_NOLOAD yields a handle just when the library is already in the process and loads nothing
// itself. A handle obtained this way counts as one more reference, so it is closed at once;
// otherwise the question would keep the library loaded.
bool Loaded(const char* name) {
    void* handle = ::dlopen(name, RTLD_NOW | RTLD_NOLOAD);
    if (handle)
        ::dlclose(handle);
    return handle != nullptr;
}

// Finds the first line at or after `from` that begins with the prefix. A miss returns
// lines.size(), so callers test for "less than size"; a `from` at the end is a miss too, which
// lets one search feed its result to the next.
size_t IndexOf(const std::vector<std::string>& lines, const std::string& prefix, size_t from = 0) {
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].rfind(prefix, 0) == 0)
            return i;
    }
    return lines.size();
}

// Matches by prefix, since a recorded call carries its arguments after the name.
size_t CountOf(const std::vector<std::string>& calls, const std::string& prefix) {
    return static_cast<size_t>(std::count_if(calls.begin(), calls.end(),
                                             [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
}

// Follows one engine from initialisation through shutdown to destruction. The log gives the order
// of the steps, the fake's record gives the compile arguments, and the locator shows which
// services are registered at each stage.
TEST_F(Inproc, InitialisationBuildsTheComponentsInOrder) {
    // 1400000000 seconds after the epoch is 2014-05-13 16:53:20 in UTC. The log line gives local
    // time, so the expected text depends on the fixture setting TZ to UTC.
    WriteBaseInfo("a b 1400000000");
    const size_t mark = Mark();
    ASSERT_EQ(VEX_InitializeInprocMode(engine_), VEX_S_OK);
    const auto lines = Since(mark);
    const std::string date_file = (core() / "data.set.idn.keb").string();
    // `at` moves forward with each line found, so a line that is present but too early counts as
    // missing. The first search needs no check of its own: if it fails, `at` is the size and the
    // next search fails as well.
    size_t at = IndexOf(lines, "VEX SDK settings:  option is");
    for (const std::string& next :
         {std::string("Dwc is DISABLED"), "Loading updates datetime from: '" + date_file + "'",
          std::string("Updates datetime (local): 2014-05-13 16:53:20"),
          std::string("VEX_ENGINE: fake compiler: compiling"),
          std::string("VEX_ENGINE: fake engine: loading base"),
          std::string("VEX Engine Version: 1.2.3, 'fake'"),
          std::string("failed to get IDwcPermissionProvider interface")}) {
        const size_t found = IndexOf(lines, next, at);
        EXPECT_LT(found, lines.size()) << "missing or out of order: " << next;
        // After a miss the search goes on from the last line instead of past the end, so the index
        // stays within the log.
        at = std::min(found, lines.size() - 1);
    }
    EXPECT_EQ(LevelOf("failed to get IDwcPermissionProvider interface", mark), "ERR");

    const std::string w = work();
    const auto calls = Calls();
    // The count is asserted before the arguments, so the line compared below belongs to the sole
    // compilation. The paths are the bases' core folder followed by four places under the work
    // folder.
    ASSERT_EQ(CountOf(calls, "CompileDataBase"), 1u);
    EXPECT_TRUE(Contains(calls, "CompileDataBase " + core().string() + "|" + w + "/local|" + w + "/tmp|" + w +
                                    "/db.fs|" + w + "/plugins 1,0"));

    oxa::RefPtr<oxa::IObject> reader;
    EXPECT_EQ(engine().locator()->GetInterface(vexsdk::kPackedFileReaderIid, 0, reader.OutVoid()), 0);
    oxa::RefPtr<vexsdk::IDwcSwitch> cloud;
    ASSERT_EQ(engine().locator()->GetInterface(vexsdk::IDwcSwitch::iid, 0, cloud.OutVoid()), 0);
    EXPECT_EQ(cloud->IsDisabled(), 1u);

    // Shutdown takes everything back: the fake's objects, the modules, the instance file.
    reader.Reset();
    // Both references are given up before the shutdown, because the checks below expect the
    // services to be withdrawn, no live objects and the packed-file library unloaded.
    cloud.Reset();
    // The instance file is named after the process id. Its content goes from "1" while the engine
    // is initialised to "2" after Shutdown, and destroying the engine removes the file.
    const fs::path own_pid = fs::path(engine().backup_folder()) / (std::to_string(::getpid()) + ".pid");
    EXPECT_EQ(vextest::ReadFile(own_pid), "1");
    // Asks with an explicit class id and drops the object on return, so asking leaves no reference
    // behind.
    const auto answers = [&](oxa::iid_t id, oxa::clsid_t clsid) {
        oxa::RefPtr<oxa::IObject> object;
        return engine().locator()->GetInterface(id, clsid, object.OutVoid()) == 0;
    };
    // Asked before the shutdown as well, so that the two refusals afterwards are known to come
    // from Shutdown and not from a wrong id.
    EXPECT_TRUE(answers(vexsdk::IDwcSwitch::iid, vexsdk::kDwcSwitchClassId));
    EXPECT_TRUE(answers(vexsdk::kPackedFileReaderIid, vexsdk::kPackedFileReaderClassId));
    // Shutting down the in-process part alone leaves the engine and its locator alive, which is
    // what allows the questions after it. The engine is destroyed later, as a separate step.
    engine().GetInprocEngine().Shutdown();
    EXPECT_EQ(vextest::ReadFile(own_pid), "2");
    EXPECT_FALSE(answers(vexsdk::IDwcSwitch::iid, vexsdk::kDwcSwitchClassId));
    EXPECT_FALSE(answers(vexsdk::kPackedFileReaderIid, vexsdk::kPackedFileReaderClassId));
    ASSERT_EQ(VEX_DestroyEngine(engine_), VEX_S_OK);
    // The handle names a destroyed engine from here on, so it is cleared before the fixture's own
    // TearDown runs.
    engine_ = 0;
    EXPECT_EQ(state_->live_objects, 0);
    EXPECT_FALSE(Loaded("libbundleio.so"));
    EXPECT_FALSE(fs::exists(own_pid));
}

// Switching option 4 off removes anti-phishing and leaves anti-spam; switching option 14 off
// removes both.
TEST_F(Inproc, ComponentsFollowTheOptions) {
    const struct {
        std::vector<uint32_t> off;
        bool antispam;
        bool antiphishing;
    } cases[] = {
        {{}, true, true},
        {{4}, true, false},
        {{14}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.off.empty() ? "defaults" : std::to_string(c.off.front()) + " off");
        // SetUp has already made an engine, so the first case has one to take down too. The base
        // class's TearDown is named on purpose: the fixture's override would also close the fake
        // loader.
        SdkTest::TearDown();
        Create();
        ASSERT_EQ(VEX_DisableOption(engine_, 6), VEX_S_OK);
        for (uint32_t option : c.off)
            ASSERT_EQ(VEX_DisableOption(engine_, option), VEX_S_OK);
        ASSERT_EQ(VEX_InitializeInprocMode(engine_), VEX_S_OK);
        EXPECT_EQ(inproc().antispam() != nullptr, c.antispam);
        EXPECT_EQ(inproc().has_antiphishing(), c.antiphishing);
    }
}

// Initialisation compiles when the number is the last thing in the date file: "a b 1400000000"
// compiles, while the same text followed by a newline or a space does not. A missing file is
// logged as an error, yet initialisation succeeds without compiling.
TEST_F(Inproc, UpdateDateDecidesTheCompilation) {
    const struct {
        const char* text;  // null: no date file
        bool compiles;
    } cases[] = {
        {"a b 1400000000", true},   {"1400000000", true}, {"a b 1400000000\n", false},
        {"a b 1400000000 ", false}, {nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "no file");
        SdkTest::TearDown();
        // The core folder is emptied after the old engine is gone and before the new one is made,
        // so the case without text really has no date file.
        fs::remove_all(core());
        if (c.text)
            WriteBaseInfo(c.text);
        // Clears the recorded calls, so the count below belongs to this case alone.
        ResetScript();
        Create();
        ASSERT_EQ(VEX_DisableOption(engine_, 6), VEX_S_OK);
        const size_t mark = Mark();
        ASSERT_EQ(VEX_InitializeInprocMode(engine_), VEX_S_OK);
        EXPECT_EQ(CountOf(Calls(), "CompileDataBase"), c.compiles ? 1u : 0u);
        if (!c.text) {
            // The prefix stops before the reason for the failure, which is left out of the
            // comparison.
            const std::string line =
                "Error loading updates datetime from '" + (core() / "data.set.idn.keb").string() + "': ";
            EXPECT_EQ(LevelOf(line, mark), "ERR");
        }
    }
}

// Each case breaks a different stage: reading the date file, compiling, and loading. In the last
// one the emptied folder has no date file, so no compilation comes before the refused load.
TEST_F(Inproc, RefusalsFailTheInitialisation) {
    const struct {
        const char* what;
        std::function<void(State&)> script;
        std::function<void()> prepare;
        int32_t result;
        const char* line;
    } cases[] = {
        {"corrupted date file", [](State&) {},
         [&] {
             // The file holds 256 characters "x", which are taken for a packed file's header and
             // rejected by its magic.
             fs::create_directories(core());
             std::ofstream(core() / "data.set.idn.keb") << std::string(256, 'x');
         },
         VEX_E_FAILED, "Can't construct InprocEngine: Invalid squeeze header: magic does not match"},
        {"refused compile", [](State& s) { s.compile_result = 0xA0000005; },
         [&] { WriteBaseInfo("a 1400000000"); }, VEX_E_FAILED,
         "Can't construct InprocEngine: Error compiling vex database (updates). Updates may be invalid"},
        {"refused load", [](State& s) { s.load_result = 0xA0000005; }, [] {}, VEX_E_FAILED,
         "Can't construct InprocEngine: Error loading compiled database"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SdkTest::TearDown();
        fs::remove_all(core());
        // Files are prepared before the engine exists, whereas the script is applied after Create
        // and just before the initialisation it is meant to fail.
        c.prepare();
        Create();
        ASSERT_EQ(VEX_DisableOption(engine_, 6), VEX_S_OK);
        {
            std::lock_guard lock(state_->mutex);
            c.script(*state_);
        }
        const size_t mark = Mark();
        EXPECT_NE(VEX_InitializeInprocMode(engine_), VEX_S_OK);
        EXPECT_TRUE(AnyStartsWith(Since(mark), c.line));
        // This lock is held to the end of the loop body and released before the next case tears
        // its engine down. The two results go back to kOk under it, so one case's refusal cannot
        // reach the next.
        std::lock_guard lock(state_->mutex);
        state_->compile_result = state_->load_result = vextest::fake_loader::kOk;
        // Counted while the engine handle still exists: the failed initialisation itself has to
        // release the fake's objects, not the later destruction.
        EXPECT_EQ(state_->live_objects, 0) << "a failed initialisation leaves nothing behind";
    }
}

// The injected 0x80010102 comes out of the C interface as VEX_E_FILE_NOT_FOUND, and the same
// handle can be initialised once the cause is gone.
TEST_F(Inproc, FailedAntiPhishingCreationMayBeRepeated) {
    // The setter returns the value it replaces. That value is put back before the second attempt,
    // which also keeps the failure from reaching later tests.
    const oxa::result_t previous = vexsdk::SetAPCreationFailure(static_cast<oxa::result_t>(0x80010102));
    const size_t mark = Mark();
    EXPECT_EQ(VEX_InitializeInprocMode(engine_), VEX_E_FILE_NOT_FOUND);
    EXPECT_EQ(LevelOf("Can't construct InprocEngine: ", mark), "ERR");
    EXPECT_EQ(vexsdk::LiveAPEngines(), 0);
    vexsdk::SetAPCreationFailure(previous);
    EXPECT_EQ(VEX_InitializeInprocMode(engine_), VEX_S_OK);
}

// Covers two reloads on one engine, the second with a refused load, and then the trace level.
TEST_F(Inproc, UpdateReloadsAndAFailedLoadKeepsTheOldEngine) {
    ASSERT_EQ(VEX_InitializeInprocMode(engine_), VEX_S_OK);
    // A result of 0 stands for changed databases, and that is what makes the update reload the
    // engine.
    updater_.script().update_result = 0;
    size_t mark = Mark();
    ASSERT_EQ(VEX_Update(engine_, nullptr, 1), VEX_S_OK);
    EXPECT_TRUE(Contains(Since(mark), "Update result: has changes"));
    EXPECT_EQ(CountOf(Calls(), "CompileDataBase"), 1u) << "no date file: only the reload compiles";
    // One load comes from the initialisation and one from the reload.
    EXPECT_EQ(CountOf(Calls(), "LoadDataBaseEx"), 2u);

    {
        std::lock_guard lock(state_->mutex);
        state_->load_result = 0xA0000005;
    }
    mark = Mark();
    // The update still reports success when the new base cannot be loaded: the refusal is logged
    // at INF and one context stays alive.
    EXPECT_EQ(VEX_Update(engine_, nullptr, 1), VEX_S_OK);
    EXPECT_EQ(LevelOf("Error loading database: 0xa0000005 (", mark), "INF");
    EXPECT_EQ(state_->live_contexts, 1) << "the old engine serves on";

    // The tracer starts at 800 here: a change away and back gives one line, a repeat none.
    const auto level = [](int32_t value) {
        vexsdk::TraceSettings settings;
        settings.level = value;
        return settings;
    };
    // Moves the level away from 800 before the mark, so the line counted below is the one for the
    // return to 800. The second call with 800 changes nothing and adds no line.
    inproc().ApplyTraceSettings(level(500));
    mark = Mark();
    inproc().ApplyTraceSettings(level(800));
    inproc().ApplyTraceSettings(level(800));
    const auto lines = Since(mark);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Setting vex engine log level to VEX_LOG_LEVEL_DEBUG"),
              1);
}

// The driver starts during initialisation, and after a reload it is asked whether it needs a
// restart. A failed question is logged and then treated as "not needed"; a failed start is logged
// and leaves the initialisation successful.
TEST_F(Inproc, RealtimeDriverFollowsTheComponent) {
    const struct {
        const char* what;
        bool olmt;
        std::function<void(State&)> script;
        std::vector<std::string> lines;  // in order, after the reload
    } cases[] = {
        {"no restart", true, [](State&) {}, {"Lantrel: restart is NOT needed"}},
        {"restart",
         true,
         [](State& s) { s.need_restart = 1; },
         {"Lantrel: restart IS needed", "Lantrel: stopping...", "Lantrel: stopped.", "Lantrel: starting...",
          "Lantrel: started"}},
        {"query fails",
         true,
         [](State& s) { s.need_restart_result = 0xA0000005; },
         {"Lantrel is failed to restart: 0xa0000005 (", "Lantrel: restart is NOT needed"}},
        {"start fails", true, [](State& s) { s.lantrel_start_result = 0xA0000007; }, {}},
        {"real-time off", false, [](State&) {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SdkTest::TearDown();
        // Undoes the previous case's script, for instance the need_restart of 1 set by "restart",
        // before a new engine can read it.
        ResetScript();
        Create();
        ASSERT_EQ(VEX_DisableOption(engine_, 6), VEX_S_OK);
        if (!c.olmt)
            ASSERT_EQ(VEX_DisableOption(engine_, 7), VEX_S_OK);
        // A failing start has to be scripted before initialisation, which is when the driver is
        // first started. The other scripts wait until after it, so that the first start succeeds
        // and they affect the reload alone.
        if (std::string(c.what) == "start fails")
            c.script(*state_);
        size_t mark = Mark();
        ASSERT_EQ(VEX_InitializeInprocMode(engine_), VEX_S_OK);
        auto lines = Since(mark);
        // With option 7 off the holder is never requested from the loader, so there is no driver
        // to restart and the case ends here.
        if (!c.olmt) {
            EXPECT_EQ(CountOf(Calls(), "CreateLantrelHolder554"), 0u);
            EXPECT_FALSE(AnyStartsWith(lines, "Lantrel:"));
            continue;
        }
        EXPECT_EQ(LevelOf("Lantrel constructor: can't get tp::CLSID_TcpTransportFactory, use default", mark),
                  "WRN");
        if (std::string(c.what) == "start fails") {
            EXPECT_TRUE(Contains(lines, "Lantrel: starting..."));
            EXPECT_TRUE(AnyStartsWith(lines, "Lantrel is failed to start: 0xa0000007 ("));
            EXPECT_TRUE(AnyEndsWith(lines, ", second instance is possible"));
            continue;
        }
        // The inner search gives the place where the outer one begins, so "started" has to come
        // after "starting...". If "starting..." is missing, the outer search begins at the end and
        // fails too.
        EXPECT_LT(IndexOf(lines, "Lantrel: started", IndexOf(lines, "Lantrel: starting...")), lines.size());
        {
            std::lock_guard lock(state_->mutex);
            c.script(*state_);
        }
        // The update has to report changes, or there would be no reload and no restart question.
        updater_.script().update_result = 0;
        mark = Mark();
        ASSERT_EQ(VEX_Update(engine_, nullptr, 1), VEX_S_OK);
        lines = Since(mark);
        size_t at = 0;
        for (const std::string& next : c.lines) {
            const size_t found = IndexOf(lines, next, at);
            EXPECT_LT(found, lines.size()) << "missing or out of order: " << next;
            // Continues after the line just found, so one log line cannot satisfy two
            // expectations. With five lines expected for "restart", the search has to advance five
            // times.
            at = std::min(found + 1, lines.size());
        }
    }
}

struct Event {
    int32_t code;
    std::string message;
};

// `user_data` must point to a vector of Event that outlives the callback's use. Code and message
// are read from the event handle during the call, and the record keeps its own string.
void RecordEvent(uint64_t, uint64_t event, void* user_data) {
    static_cast<std::vector<Event>*>(user_data)->push_back(
        {VEX_GetEventCode(event), VEX_GetEventMessage(event)});
}

// Goes through the argument checks and result codes of the two update exports. A case's script is
// applied just before its call.
TEST_F(Inproc, UpdateExports) {
    vextest::TempDir folders;
    fs::create_directory(folders / "dir");
    folders.Write("file", "x");
    // The link leads to an existing directory, so its rejection below shows that the link itself
    // is examined and not its target.
    fs::create_directory_symlink(folders / "dir", folders / "link");
    const std::string file = (folders / "file").string(), link = (folders / "link").string(),
                      dir = (folders / "dir").string();

    // Before initialisation the manual update works; the automatic one needs the engine.
    updater_.script().update_result = 0;
    EXPECT_EQ(VEX_Update(engine_, nullptr, 1), VEX_S_OK);
    EXPECT_EQ(VEX_AutoUpdate(engine_, 0, dir.c_str(), 0), VEX_E_NOT_INITIALIZED);
    ASSERT_EQ(VEX_InitializeInprocMode(engine_), VEX_S_OK);

    const struct {
        const char* what;
        std::function<int32_t()> call;
        std::function<void()> script;
        int32_t result;
        std::vector<std::string> lines;
    } cases[] = {
        {"no source",
         [&] { return VEX_Update(engine_, nullptr, 0); },
         [] {},
         VEX_E_BAD_PARAMETER,
         {"API CALL: VEX_Update, updateSource=NULL, updateFromQVServers=no",
          "VEX_Update: ResultCodeException - At least one argument of updateSource or updateFromQVServers "
          "must be set"}},
        {"empty source",
         [&] { return VEX_Update(engine_, "", 0); },
         [] {},
         VEX_E_BAD_PARAMETER,
         {"API CALL: VEX_Update, updateSource='', updateFromQVServers=no"}},
        {"vendor servers",
         [&] { return VEX_Update(engine_, nullptr, 1); },
         [&] { updater_.script().update_result = 1; },
         VEX_S_NOTHING_TO_UPDATE,
         {}},
        {"failed",
         [&] { return VEX_Update(engine_, "src", 0); },
         [&] { updater_.script().failure = std::make_exception_ptr(std::runtime_error("boom")); },
         VEX_E_UPDATE_FAILED,
         {}},
        {"corrupted",
         [&] { return VEX_Update(engine_, "src", 0); },
         [&] {
             // The code carried by the exception decides the result: this one becomes
             // VEX_E_BASES_CORRUPTED, while the plain runtime_error of the case before becomes
             // VEX_E_UPDATE_FAILED.
             updater_.script().failure = std::make_exception_ptr(
                 oxa::ResultCodeException(__FILE__, __LINE__, static_cast<oxa::result_t>(0x80000069)));
         },
         VEX_E_BASES_CORRUPTED,
         {}},
        {"url",
         [&] { return VEX_AutoUpdate(engine_, 0, "http://x", 0); },
         [] {},
         VEX_S_OK,
         {"API CALL: VEX_AutoUpdateUpdate source recognized as a http url",
          "scheduler: job added, period 60000 ms"}},
        {"capital scheme",
         [&] { return VEX_AutoUpdate(engine_, 0, "HTTP://x", 0); },
         [] {},
         VEX_E_FILE_NOT_FOUND,
         {"VEX_AutoUpdate: directory not exists: HTTP://x"}},
        {"file",
         [&] { return VEX_AutoUpdate(engine_, 0, file.c_str(), 0); },
         [] {},
         VEX_E_BAD_PARAMETER,
         {"VEX_AutoUpdate: is not directory: " + file}},
        {"link",
         [&] { return VEX_AutoUpdate(engine_, 0, link.c_str(), 0); },
         [] {},
         VEX_E_BAD_PARAMETER,
         {"VEX_AutoUpdate: is not directory: " + link}},
        {"empty with servers",
         [&] { return VEX_AutoUpdate(engine_, 0, "", 1); },
         [] {},
         VEX_E_FILE_NOT_FOUND,
         {}},
        {"null with servers", [&] { return VEX_AutoUpdate(engine_, 0, nullptr, 1); }, [] {}, VEX_S_OK, {}},
        {"hour",
         [&] { return VEX_AutoUpdate(engine_, 3600, dir.c_str(), 0); },
         [] {},
         VEX_S_OK,
         {"scheduler: job added, period 3600000 ms"}},
        {"too long",
         [&] { return VEX_AutoUpdate(engine_, 4294968, dir.c_str(), 0); },
         [] {},
         VEX_E_BAD_PARAMETER,
         {"VEX_AutoUpdate: ResultCodeException - updateInterval must not exceed 4294967 seconds"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.script();
        const size_t mark = Mark();
        EXPECT_EQ(c.call(), c.result);
        const auto lines = Since(mark);
        for (const std::string& line : c.lines)
            EXPECT_TRUE(AnyStartsWith(lines, line)) << line;
        // Selects the automatic updates refused for their path: "capital scheme", "file", "link"
        // and "empty with servers". The choice goes by result and by case name, so renaming a case
        // or adding one with "source" in its name changes what is checked here.
        if (c.result == VEX_E_FILE_NOT_FOUND ||
            (c.result == VEX_E_BAD_PARAMETER && std::string(c.what) != "too long" &&
             std::string(c.what).find("source") == std::string::npos)) {
            EXPECT_FALSE(AnyStartsWith(lines, "API CALL: VEX_AutoUpdate returned")) << "no result line";
        }
    }
    EXPECT_TRUE(Contains(updater_.script().calls, "Update  1"));
}

// Runs the task directly instead of waiting for the scheduler. A coded failure is reported with
// the text for its code, here "Network error", while "boom" from a plain exception is replaced by
// a general message.
TEST_F(Inproc, AutomaticRunsReportTheirOutcome) {
    ASSERT_EQ(VEX_InitializeInprocMode(engine_), VEX_S_OK);
    std::vector<Event> events;
    // The callback keeps the address of `events`, which is declared outside the loop and so
    // outlives the tasks.
    const vexsdk::EventCallbackBlock callback{RecordEvent, &events};
    const struct {
        std::function<void()> script;
        int32_t code;
        const char* name;
        const char* message;
    } cases[] = {
        {[&] { updater_.script().update_result = 0; }, 1, "DATABASES_UPDATED",
         "Database is successfully updated"},
        {[&] { updater_.script().update_result = 1; }, 3, "NOTHING_TO_UPDATE",
         "There are no changes to the database"},
        {[&] {
             updater_.script().failure = std::make_exception_ptr(
                 oxa::ResultCodeException(__FILE__, __LINE__, static_cast<oxa::result_t>(0xA0420004)));
         },
         2, "DATABASES_UPDATE_FAILED", "Network error"},
        {[&] { updater_.script().failure = std::make_exception_ptr(std::runtime_error("boom")); }, 2,
         "DATABASES_UPDATE_FAILED", "There was an error while updating database, check logs for details"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        c.script();
        // Emptied for each case, so that a size of 1 means exactly one event from this run.
        events.clear();
        const size_t mark = Mark();
        oxa::RefPtr<vexsdk::AutoUpdateTask> task(
            new vexsdk::AutoUpdateTask(engine().locator(), engine_, callback, engine(), "src", false));
        task->Run();
        // Checked right after Run, so the event has to be delivered before Run returns.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].code, c.code);
        EXPECT_EQ(events[0].message, c.message);
        EXPECT_EQ(LevelOf(std::string("Auto update result: [") + c.name + "] " + c.message, mark), "INF");
    }
}

// An engine looks at the instance files left by other processes when it initialises. A live
// process in state "0" blocks the start; a dead one in state "1" causes one rollback; live "1" and
// dead "2" change nothing.
TEST_F(Inproc, InstanceFilesOfOtherProcessesAtStart) {
    // Read while the fixture's engine exists, since the loop destroys that engine before it uses
    // the path.
    const fs::path folder = engine().backup_folder();
    const struct {
        bool alive;
        const char* state;
        int32_t result;
        size_t rollbacks;
    } cases[] = {
        {true, "0", VEX_E_ALREADY_STARTED, 0},
        {true, "1", VEX_S_OK, 0},
        {false, "1", VEX_S_OK, 1},
        {false, "2", VEX_S_OK, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.alive ? "live " : "dead ") + c.state);
        SdkTest::TearDown();
        // The recording updater outlives the engines, so its calls are cleared to count this
        // case's rollbacks alone.
        updater_.script().calls.clear();
        int release[2];
        ASSERT_EQ(::pipe(release), 0);
        // The child supplies a process id whose life the parent controls. It blocks reading the
        // pipe until the parent closes the write end, then leaves through _exit, which skips the
        // exit handlers inherited from the test program.
        const pid_t child = ::fork();
        if (child == 0) {
            char byte;
            ::close(release[1]);
            // The read ends at end of file, which needs all write ends closed; that is why the
            // child closes its own copy first.
            [[maybe_unused]] ssize_t n = ::read(release[0], &byte, 1);
            ::_exit(0);
        }
        ::close(release[0]);
        // Closing the pipe ends the child, and waitpid then reaps it. Without the wait the id
        // could still belong to a running process or a zombie when the engine looks.
        if (!c.alive) {
            ::close(release[1]);
            ::waitpid(child, nullptr, 0);
        }
        Create();
        ASSERT_EQ(VEX_DisableOption(engine_, 6), VEX_S_OK);
        const fs::path pid_file = folder / (std::to_string(child) + ".pid");
        // Written before the initialisation, as that is when the files of other processes are
        // examined.
        std::ofstream(pid_file) << c.state;
        EXPECT_EQ(VEX_InitializeInprocMode(engine_), c.result);
        EXPECT_EQ(std::count(updater_.script().calls.begin(), updater_.script().calls.end(), "Rollback"),
                  static_cast<long>(c.rollbacks));
        // Only a restore sweeps the files of dead processes at start.
        EXPECT_EQ(fs::exists(pid_file), c.alive || c.rollbacks == 0);
        // A live child had to last through the checks; now it is let go and reaped in the same
        // way.
        if (c.alive) {
            ::close(release[1]);
            ::waitpid(child, nullptr, 0);
        }
        // Removes the file where no restore swept it away, so the next case finds just its own.
        fs::remove(pid_file);
    }

    // A removed backup folder comes back as a folder at the next update.
    fs::remove_all(folder);
    // The folder is created although the update finds nothing new.
    EXPECT_EQ(VEX_Update(engine_, nullptr, 1), VEX_S_NOTHING_TO_UPDATE);
    EXPECT_TRUE(fs::is_directory(folder));
}

}  // namespace
}  // namespace sdk_test
