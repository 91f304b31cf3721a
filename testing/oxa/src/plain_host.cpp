/*
 * Answers interface requests with a built-in allocator, a tracer or one optional extra object, and
 * refuses requests with a non-zero class id. The allocator wraps malloc and counts its calls.
 */
#include "testing/oxa/plain_host.h"

#include <cstdlib>

namespace vextest::oxa {

::oxa::result_t PlainHost::GetInterface(::oxa::iid_t id, ::oxa::clsid_t clsid, void** out) {
    *out = nullptr;
    if (clsid != 0) return ::oxa::result::InterfaceNotSupported;
    if (id == ::oxa::IAllocator::iid) return allocator_.QueryInterface(id, out);
    if (id == ::oxa::ITracer::iid) return tracer_.QueryInterface(id, out);
    if (extra_ && id == extra_id_) return extra_->QueryInterface(id, out);
    return ::oxa::result::InterfaceNotSupported;
}

void* PlainHost::HeapAllocator::Allocate(size_t size) {
    // malloc(0) may return null, which callers would take for failure.
    void* p = std::malloc(size ? size : 1);
    if (p) ++allocations;
    return p;
}

void* PlainHost::HeapAllocator::Reallocate(void* block, size_t size) { return std::realloc(block, size ? size : 1); }

void PlainHost::HeapAllocator::Free(void* block) {
    // Null is skipped before counting.
    if (!block) return;
    ++frees;
    std::free(block);
}

}  // namespace vextest::oxa
