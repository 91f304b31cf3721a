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
#include "sdk_fixture.h"
#include "testing/fake_loader.h"
#include "testing/update/update_folder.h"
#include "testing/vexsdk_engine/doubles.h"

namespace sdk_test {
namespace {

namespace fs = std::filesystem;
using vextest::fake_loader::State;

bool Loaded(const char* name) {
    void* handle = ::dlopen(name, RTLD_NOW | RTLD_NOLOAD);
    if (handle) ::dlclose(handle);
    return handle != nullptr;
}

size_t IndexOf(const std::vector<std::string>& lines, const std::string& prefix, size_t from = 0) {
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].rfind(prefix, 0) == 0) return i;
    }
    return lines.size();
}

size_t CountOf(const std::vector<std::string>& calls, const std::string& prefix) {
    return static_cast<size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
}

// An engine over the fake loader (first on LD_LIBRARY_PATH) and the dist folder's packed-file
// module, with the recording updater; the cloud is off, as it is until the cloud engine exists.
class Inproc : public SdkTest {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        fake_ = ::dlopen(vextest::fake_loader::kLoaderName, RTLD_NOW);
        ASSERT_NE(fake_, nullptr) << "the fake loader must be first on LD_LIBRARY_PATH";
        auto state = reinterpret_cast<vextest::fake_loader::StateFunction>(::dlsym(fake_, vextest::fake_loader::kStateSymbol));
        ASSERT_NE(state, nullptr) << "the loader found is not the fake";
        state_ = state();
        Create();
        ASSERT_EQ(VEX_DisableOption(engine_, 6), VEX_S_OK);
    }
    void TearDown() override {
        SdkTest::TearDown();
        engine_ = 0;
        if (fake_) ::dlclose(fake_);
    }

    vexsdk::Engine& engine() const { return vexsdk::EngineTable::Instance().Get(engine_); }
    vexsdk::LocalInprocEngine& inproc() const {
        return dynamic_cast<vexsdk::LocalInprocEngine&>(engine().GetInprocEngine());
    }
    fs::path core() const { return fs::path(bases()) / "core"; }
    void WriteBaseInfo(const std::string& text) const {
        vextest::UpdateFolderBuilder(core()).BaseInfo(text).Write();
    }
    std::vector<std::string> Calls() const {
        std::lock_guard lock(state_->mutex);
        return state_->calls;
    }

    vextest::sdk::ScopedRecordingUpdater updater_;
    void* fake_ = nullptr;
    State* state_ = nullptr;
};

TEST_F(Inproc, InitialisationBuildsTheComponentsInOrder) {
    WriteBaseInfo("a b 1400000000");
    const size_t mark = Mark();
    ASSERT_EQ(VEX_InitializeInprocMode(engine_), VEX_S_OK);
    const auto lines = Since(mark);
    const std::string date_file = (core() / "data.set.idn.keb").string();
    size_t at = IndexOf(lines, "VEX SDK settings:  option is");
    for (const std::string& next : {std::string("Dwc is DISABLED"), "Loading updates datetime from: '" + date_file + "'",
                                    std::string("Updates datetime (local): 2014-05-13 16:53:20"),
                                    std::string("VEX_ENGINE: fake compiler: compiling"),
                                    std::string("VEX_ENGINE: fake engine: loading base"),
                                    std::string("VEX Engine Version: 1.2.3, 'fake'"),
                                    std::string("failed to get IDwcPermissionProvider interface")}) {
        const size_t found = IndexOf(lines, next, at);
        EXPECT_LT(found, lines.size()) << "missing or out of order: " << next;
        at = std::min(found, lines.size() - 1);
    }
    EXPECT_EQ(LevelOf("failed to get IDwcPermissionProvider interface", mark), "ERR");

    const std::string w = work();
    const auto calls = Calls();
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
    cloud.Reset();
    const fs::path own_pid = fs::path(engine().backup_folder()) / (std::to_string(::getpid()) + ".pid");
    EXPECT_EQ(vextest::ReadFile(own_pid), "1");
    ASSERT_EQ(VEX_DestroyEngine(engine_), VEX_S_OK);
    engine_ = 0;
    EXPECT_EQ(state_->live_objects, 0);
    EXPECT_FALSE(Loaded("libbundleio.so"));
    EXPECT_FALSE(fs::exists(own_pid));
}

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
        SdkTest::TearDown();
        Create();
        ASSERT_EQ(VEX_DisableOption(engine_, 6), VEX_S_OK);
        for (uint32_t option : c.off) ASSERT_EQ(VEX_DisableOption(engine_, option), VEX_S_OK);
        ASSERT_EQ(VEX_InitializeInprocMode(engine_), VEX_S_OK);
        EXPECT_EQ(inproc().antispam() != nullptr, c.antispam);
        EXPECT_EQ(inproc().has_antiphishing(), c.antiphishing);
    }
}

TEST_F(Inproc, UpdateDateDecidesTheCompilation) {
    const struct {
        const char* text;  // null: no date file
        bool compiles;
    } cases[] = {
        {"a b 1400000000", true},
        {"1400000000", true},
        {"a b 1400000000\n", false},
        {"a b 1400000000 ", false},
        {nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "no file");
        SdkTest::TearDown();
        fs::remove_all(core());
        if (c.text) WriteBaseInfo(c.text);
        {
            std::lock_guard lock(state_->mutex);
            state_->calls.clear();
        }
        Create();
        ASSERT_EQ(VEX_DisableOption(engine_, 6), VEX_S_OK);
        const size_t mark = Mark();
        ASSERT_EQ(VEX_InitializeInprocMode(engine_), VEX_S_OK);
        EXPECT_EQ(CountOf(Calls(), "CompileDataBase"), c.compiles ? 1u : 0u);
        if (!c.text) {
            const std::string line = "Error loading updates datetime from '" + (core() / "data.set.idn.keb").string() + "': ";
            EXPECT_EQ(LevelOf(line, mark), "ERR");
        }
    }
}

TEST_F(Inproc, RefusalsFailTheInitialisation) {
    const struct {
        const char* what;
        std::function<void(State&)> script;
        std::function<void()> prepare;
        int32_t result;
        const char* line;
    } cases[] = {
        {"corrupted date file", [](State&) {}, [&] {
             fs::create_directories(core());
             std::ofstream(core() / "data.set.idn.keb") << std::string(256, 'x');
         },
         VEX_E_FAILED, "Can't construct InprocEngine: Invalid squeeze header: magic does not match"},
        {"refused compile", [](State& s) { s.compile_result = 0xA0000005; }, [&] { WriteBaseInfo("a 1400000000"); },
         VEX_E_FAILED, "Can't construct InprocEngine: Error compiling vex database (updates). Updates may be invalid"},
        {"refused load", [](State& s) { s.load_result = 0xA0000005; }, [] {}, VEX_E_FAILED,
         "Can't construct InprocEngine: Error loading compiled database"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SdkTest::TearDown();
        fs::remove_all(core());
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
        std::lock_guard lock(state_->mutex);
        state_->compile_result = state_->load_result = vextest::fake_loader::kOk;
        EXPECT_EQ(state_->live_objects, 0) << "a failed initialisation leaves nothing behind";
    }
}

TEST_F(Inproc, FailedAntiPhishingCreationMayBeRepeated) {
    const oxa::result_t previous = vexsdk::SetAPCreationFailure(static_cast<oxa::result_t>(0x80010102));
    const size_t mark = Mark();
    EXPECT_EQ(VEX_InitializeInprocMode(engine_), VEX_E_FILE_NOT_FOUND);
    EXPECT_EQ(LevelOf("Can't construct InprocEngine: ", mark), "ERR");
    EXPECT_EQ(vexsdk::LiveAPEngines(), 0);
    vexsdk::SetAPCreationFailure(previous);
    EXPECT_EQ(VEX_InitializeInprocMode(engine_), VEX_S_OK);
}

}  // namespace
}  // namespace sdk_test
