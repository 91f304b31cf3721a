/*
 * Offers an allocator and a tracer through a Locator that holds both by value. GetInterface hands
 * out pointers into the Locator itself, so it must outlive their users; the shared base keeps the
 * count fixed at 1 and Release deletes nothing.
 */
#pragma once

// The host services the engine's shingles searcher asks its locator for, over the C heap and
// standard error, for hosts that are plain programs (the compile tool, fuzz drivers). The host owns
// them, so references only count.

#include <cstdio>
#include <cstdlib>

#include "oxa/rtl/object.h"

namespace vextools {

template <typename I>
struct HostService : I {
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    oxa::result_t QueryInterface(oxa::iid_t id, void** out) override {
        if (id == 0 || id == I::iid) {
            *out = static_cast<I*>(this);
            return oxa::result::NoError;
        }
        *out = nullptr;
        return oxa::result::InterfaceNotSupported;
    }
};

struct HeapAllocator : HostService<oxa::IAllocator> {
    // malloc(0) may return null, which would look like a lack of memory, so at least one byte is
    // asked for.
    void* Allocate(size_t size) override { return std::malloc(size != 0 ? size : 1); }
    void* Reallocate(void* block, size_t size) override { return std::realloc(block, size != 0 ? size : 1); }
    void Free(void* block) override { std::free(block); }
};

struct StderrTracer : HostService<oxa::ITracer> {
    oxa::result_t OpenRecord(int32_t level, char** buffer, size_t size) override {
        if (level > oxa::trace_level::Warning && level != oxa::trace_level::Any)
            return oxa::result::NotImplemented;
        // Level Any grows the buffer passed in; other levels start from null, so realloc acts as
        // malloc.
        char* grown =
            static_cast<char*>(std::realloc(level == oxa::trace_level::Any ? *buffer : nullptr, size));
        // The old block survives a failed realloc, and *buffer still points to it.
        if (grown == nullptr)
            return oxa::result::OutOfMemory;
        *buffer = grown;
        return 0;
    }
    void CommitRecord(char* buffer, size_t length) override {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(length), buffer);
        // Ends the record's life, so a buffer must not be used after its commit.
        std::free(buffer);
    }
};

struct Locator : HostService<oxa::IServiceLocator> {
    oxa::result_t GetInterface(oxa::iid_t id, oxa::clsid_t clsid, void** out) override {
        *out = nullptr;
        // Only class id 0 is served.
        if (clsid != 0)
            return oxa::result::InterfaceNotSupported;
        if (id == oxa::IAllocator::iid)
            *out = static_cast<oxa::IAllocator*>(&allocator);
        if (id == oxa::ITracer::iid)
            *out = static_cast<oxa::ITracer*>(&tracer);
        return *out != nullptr ? oxa::result::NoError : oxa::result::InterfaceNotSupported;
    }
    HeapAllocator allocator;
    StderrTracer tracer;
};

}  // namespace vextools
