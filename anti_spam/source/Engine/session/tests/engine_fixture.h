#pragma once

#include <string>

#include "BuiltinParts.h"
#include "DIdavo/DynamicContext.h"
#include "EngineInterface.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/temp_dir.h"

namespace enginetest {

// An engine interface in a context of its own (the built-in image-signature part registered), its
// directory a fresh folder, all on a counting allocator.
class EngineFixture {
public:
    EngineFixture() {
        context_ = CreateDynamicContext(alloc_);
        context_->log_level = VEX_LOG_FLOOD;
        context_->log_callback = vextest::LogCapture::Sink;
        context_->base_path = VEXStrdup(alloc_, dir_.path().c_str());
        IVHLibraryInitCallback(context_, alloc_, nullptr, 0);
        RegisterEngineInterface(context_);
        engine_ = static_cast<EngineInterface*>(context_find_interface(context_, kEngineInterfaceId));
    }
    ~EngineFixture() { DestroyDynamicContext(context_); }

    EngineInterface* engine() const { return engine_; }
    dynamic_context_t* context() const { return context_; }
    const vextest::CountingAllocator& alloc() const { return alloc_; }
    const vextest::TempDir& dir() const { return dir_; }

private:
    vextest::CountingAllocator alloc_;
    vextest::TempDir dir_;
    dynamic_context_t* context_;
    EngineInterface* engine_;
};

}  // namespace enginetest
