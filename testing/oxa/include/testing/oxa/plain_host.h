#pragma once

#include <atomic>
#include <cstddef>

#include "oxa/rtl/object.h"
#include "testing/oxa/host_object.h"

namespace vextest::oxa {

// A host for fuzz targets and benchmarks, where the test framework is not linked: an allocator
// over the C heap that counts its calls, a tracer that takes nothing, and optionally a service
// of the caller's (the class-description registry).
class PlainHost : public HostObject<::oxa::IServiceLocator> {
public:
    PlainHost() = default;
    PlainHost(const PlainHost&) = delete;
    PlainHost& operator=(const PlainHost&) = delete;

    ::oxa::result_t GetInterface(::oxa::iid_t id, ::oxa::clsid_t clsid, void** out) override;
    void Provide(::oxa::iid_t id, ::oxa::IObject* service) {
        extra_id_ = id;
        extra_ = service;
    }

    ::oxa::IAllocator* allocator() { return &allocator_; }
    int64_t allocations() const { return allocator_.allocations.load(); }
    int64_t live_blocks() const { return allocator_.allocations.load() - allocator_.frees.load(); }

private:
    class HeapAllocator : public HostObject<::oxa::IAllocator> {
    public:
        void* Allocate(size_t size) override;
        void* Reallocate(void* block, size_t size) override;
        void Free(void* block) override;
        std::atomic<int64_t> allocations{0};
        std::atomic<int64_t> frees{0};
    };
    class SilentTracer : public HostObject<::oxa::ITracer> {
    public:
        ::oxa::result_t OpenRecord(int32_t, char**, size_t) override { return ::oxa::result::False; }
        void CommitRecord(char*, size_t) override {}
    };

    HeapAllocator allocator_;
    SilentTracer tracer_;
    ::oxa::iid_t extra_id_ = 0;
    ::oxa::IObject* extra_ = nullptr;
};

}  // namespace vextest::oxa
