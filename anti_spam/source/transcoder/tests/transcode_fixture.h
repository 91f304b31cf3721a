#pragma once

#include <gtest/gtest.h>

#include <string>

#include "DIdavo/DynamicContext.h"
#include "testing/engine/counting_allocator.h"
#include "testing/module.h"
#include "testing/paths.h"
#include "transcode_object.h"

namespace transcode_test {

using InitLibraryFn = int (*)(dynamic_context_t*, const VEXAllocator*, PluginLocation*, uint32_t);

inline vextest::Module& library() {
    static vextest::Module module(vextest::DistPath("transcode-6-1-1-27"));
    return module;
}

// The interface registered in a context, by its primary base.
inline transcode_interface* Find(dynamic_context_t* context, uint64_t id) {
    return reinterpret_cast<transcode_interface*>(context_find_interface(context, id));
}

// A context whose tables come from its allocator, as the engine core's do, and are released the
// way the core releases them: each object's destructor, then its memory.
class OwnedContext {
public:
    explicit OwnedContext(const VEXAllocator* allocator) { context_.allocator = allocator; }
    ~OwnedContext() { Destroy(); }

    dynamic_context_t* get() { return &context_; }

    void Destroy() {
        const VEXAllocator* allocator = context_.allocator;
        if (allocator == nullptr) return;
        for (uint32_t i = 0; i < context_.interface_count; ++i) {
            InterfaceEntry* entry = context_.interfaces[i];
            if (entry->object != nullptr) {
                reinterpret_cast<transcode_interface*>(entry->object)->~transcode_interface();
                VEXFree(allocator, entry->object);
            }
            VEXFree(allocator, entry);
        }
        VEXFree(allocator, context_.interfaces);
        for (uint32_t i = 0; i < context_.library_count; ++i) VEXFree(allocator, context_.libraries[i]);
        VEXFree(allocator, context_.libraries);
        context_ = dynamic_context_t{};
        context_.allocator = allocator;
    }

private:
    dynamic_context_t context_{};
};

// The interface as the engine gets it: the shipped library's InitLibrary on a fresh context.
class TranscodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto init = library().Get<InitLibraryFn>("InitLibrary");
        ASSERT_TRUE(init(context_.get(), allocator_, nullptr, 0) & 0xFF);
        iface_ = Find(context_.get(), TRANSCODE_INTERFACE_ID);
        ASSERT_NE(iface_, nullptr);
    }

    vextest::CountingAllocator allocator_;
    OwnedContext context_{allocator_.get()};
    transcode_interface* iface_ = nullptr;
};

std::string ReadFixture(const std::string& name);

}  // namespace transcode_test
