#pragma once

// A library context with the fake engine library bound into it, and a database handle over it.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "DIdavo/DynamicContext.h"
#include "EngineBinding.h"
#include "fake_engine/fake_engine.h"
#include "plugins_fixture.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"

namespace wrappertest {

// The host's stand-in for an engine object: only its allocator and context are ever asked for.
class HostObject : public AbstractInterfaceImpl {
public:
    using AbstractInterfaceImpl::AbstractInterfaceImpl;
};

inline dwc::VexPluginsInformation FakeInformation(const char* module = "fake_engine", int32_t id = 16) {
    dwc::VexPluginsInformation info(vex_default_allocator());
    AddLibrary(info, {id, std::string(module) + ".sqz", std::string(module) + ".so"});
    AddWorkingDir(info, VEX_TEST_MODULE_DIR);
    return info;
}

class FakeEngineTest : public testing::Test {
protected:
    // Binds the fake as `control` scripts it; with an engine, the database comes from it, else
    // from the host's stand-in.
    void Bind() {
        context_ = CreateDynamicContext(allocator_);
        ASSERT_NE(context_, nullptr);
        context_->host_data = &control_;
        ASSERT_TRUE(InitVEXEngine(context_, allocator_, FakeInformation()));
        engine_ = engine_binding::FindEngine(context_);
        if (engine_ != nullptr) {
            ASSERT_EQ(engine_binding::CallEngine(engine_, &EngineInterface::DataBaseOpen, allocator_.get(),
                                                 "base", &database_),
                      0);
        } else {
            host_object_.emplace(allocator_.get(), context_);
            database_ = &*host_object_;
        }
        control_.call_count = 0;
        log_.Clear();
    }

    void TearDown() override {
        Unbind();
        EXPECT_EQ(allocator_.LeakReport(), "");
    }

    // Frees what Bind made, so that the next Bind starts afresh with a fresh script.
    void Unbind() {
        if (database_ != nullptr && !host_object_ && engine_ != nullptr) {
            engine_binding::CallEngine(engine_, &EngineInterface::DataBaseFree, &database_);
        }
        if (context_ != nullptr) {
            DestroyDynamicContext(context_);
        }
        context_ = nullptr;
        engine_ = nullptr;
        database_ = nullptr;
        host_object_.reset();
        control_ = FakeEngineControl{};
    }

    void** database() { return &database_; }

    std::vector<std::string> Errors() const { return ErrorLines(log_); }

    vextest::CountingAllocator allocator_;
    vextest::LogCapture log_;
    FakeEngineControl control_;
    dynamic_context_t* context_ = nullptr;
    EngineInterface* engine_ = nullptr;
    void* database_ = nullptr;
    std::optional<HostObject> host_object_;
};

}  // namespace wrappertest
