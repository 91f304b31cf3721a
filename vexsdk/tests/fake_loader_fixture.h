#pragma once

// An engine driven through the C interface over the fake engine loader, whose script and record
// the test reaches.

#include <dlfcn.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "api/engine_table.h"
#include "inproc_engine.h"
#include "sdk_fixture.h"
#include "testing/fake_loader.h"
#include "testing/update/update_folder.h"
#include "testing/vexsdk_engine/doubles.h"

namespace sdk_test {

namespace fs = std::filesystem;
using vextest::fake_loader::State;

// An engine over the fake loader (first on LD_LIBRARY_PATH) and the dist folder's packed-file
// module, with the recording updater; the cloud is off, as it is until the cloud engine exists.
class Inproc : public SdkTest {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        fake_ = ::dlopen(vextest::fake_loader::kLoaderName, RTLD_NOW);
        ASSERT_NE(fake_, nullptr) << "the fake loader must be first on LD_LIBRARY_PATH";
        auto state = reinterpret_cast<vextest::fake_loader::StateFunction>(
            ::dlsym(fake_, vextest::fake_loader::kStateSymbol));
        ASSERT_NE(state, nullptr) << "the loader found is not the fake";
        state_ = state();
        ResetScript();
        Create();
        ASSERT_EQ(VEX_DisableOption(engine_, 6), VEX_S_OK);
    }
    void TearDown() override {
        SdkTest::TearDown();
        engine_ = 0;
        if (fake_)
            ::dlclose(fake_);
    }

    vexsdk::Engine& engine() const { return vexsdk::EngineTable::Instance().Get(engine_); }
    vexsdk::LocalInprocEngine& inproc() const {
        return dynamic_cast<vexsdk::LocalInprocEngine&>(engine().GetInprocEngine());
    }
    fs::path core() const { return fs::path(bases()) / "core"; }
    void WriteBaseInfo(const std::string& text) const {
        vextest::UpdateFolderBuilder(core()).BaseInfo(text).Write();
    }
    // The fake may stay loaded from an earlier test: every test starts from the plain script.
    void ResetScript() const {
        std::lock_guard lock(state_->mutex);
        state_->calls.clear();
        state_->compile_result = state_->engine_holder_result = state_->load_result =
            vextest::fake_loader::kOk;
        state_->lantrel_start_result = state_->need_restart_result = vextest::fake_loader::kOk;
        state_->need_restart = 0;
        state_->check_result = vextest::fake_loader::kOk;
        state_->verdict_status = 0;
        state_->verdict_rate = 0;
        state_->verdict_method = "none";
        state_->verdict_headers.clear();
        state_->verdict_quarantine = false;
        state_->urls.clear();
        state_->refused_item.clear();
        state_->hold_checks = false;
        state_->checks.clear();
    }
    std::vector<std::string> Calls() const {
        std::lock_guard lock(state_->mutex);
        return state_->calls;
    }

    vextest::sdk::ScopedRecordingUpdater updater_;
    void* fake_ = nullptr;
    State* state_ = nullptr;
};

}  // namespace sdk_test
