#pragma once

// The wrapper's objects made as the loader makes them, over the dist folder's engine, with test
// bases that carry the plug-in information of the dist libraries.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "EngineBinding.h"
#include "EngineObjects.h"
#include "GlobalContext.h"
#include "MethodResult.h"
#include "ModuleEntry.h"
#include "OxaBridges.h"
#include "dist_base.h"
#include "testing/bases/base_builder.h"
#include "testing/oxa/counting_allocator.h"
#include "testing/oxa/loader_creation.h"
#include "testing/oxa/recording_tracer.h"
#include "testing/oxa/test_host.h"
#include "testing/oxa/test_locator.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"

namespace wrappertest {

namespace fs = std::filesystem;
using vex_engine::method_result_t;

using Host = vextest::oxa::TestHost;

class WrapperTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The code-page library keeps blocks in its globals that would read as leaked once it unloads.
        dlopen((std::string(VEX_DIST_DIR) + "/transcode-6-1-1-27").c_str(), RTLD_NOW | RTLD_NODELETE);
    }

    void TearDown() override {
        SetLogLevel(VEX_LOG_ERROR);
        EXPECT_EQ(oxa::CanUnloadModule(), 0u);
        EXPECT_EQ(host_.allocator.live_blocks(), 0u);
    }

    // Made as the loader makes it; with `globals`, the loader's record.
    template <typename I>
    oxa::RefPtr<I> Make(oxa::clsid_t clsid, Host& host, const EngineGlobalsRecord* globals = nullptr) {
        uint32_t rc = 0;
        oxa::RefPtr<oxa::IObject> object = vextest::oxa::CreateAsLoader(
            vex_engine::GetObjectFactory, vex_engine::SetParent, &host.locator, clsid, nullptr, globals, &rc);
        EXPECT_EQ(rc, 0u);
        oxa::RefPtr<I> typed;
        if (object) {
            EXPECT_EQ(oxa::Query(object.get(), typed), 0);
        }
        return typed;
    }
    oxa::RefPtr<vex_engine::vex_engine590::IVEXEngine> Engine(Host& host,
                                                              const EngineGlobalsRecord* globals = nullptr) {
        return Make<vex_engine::vex_engine590::IVEXEngine>(vex_engine::kEngineClassId, host, globals);
    }
    oxa::RefPtr<vex_engine::IVEXEngineCompiler> Compiler(Host& host,
                                                         const EngineGlobalsRecord* globals = nullptr) {
        return Make<vex_engine::IVEXEngineCompiler>(vex_engine::kCompilerClassId, host, globals);
    }

    // A base written by the builder, with the plug-in information of the dist libraries.
    std::u16string Base(const vextest::BaseBuilder& builder, const std::string& name = "test.base") {
        const fs::path path = dir_ / name;
        builder.Write(path);
        GivePluginInformation(path);
        return path.u16string();
    }

    std::u16string Dir(const std::string& name) {
        fs::create_directories(dir_ / name);
        return (dir_ / name).u16string();
    }

    std::vector<std::string> Lines(int32_t level = 300) const {
        std::vector<std::string> out;
        for (const auto& line : host_.tracer.lines())
            if (line.level == level)
                out.push_back(line.text.c_str());
        return out;
    }

    vextest::TempDir dir_;
    Host host_;
};

}  // namespace wrappertest
