/*
 * Replaces the global operator new and delete with malloc and free, and counts the requests a
 * thread makes while its flag is set. The scope object only zeroes the thread's counter and
 * switches the flag, so scopes on one thread must not nest: an inner one would reset the outer
 * count and end the counting.
 */
#include "alloc_count.h"

#include <cstdlib>
#include <new>

namespace {
thread_local bool counting = false;
thread_local size_t allocations = 0;
}  // namespace

namespace umtest {
CountingAllocations::CountingAllocations() {
    allocations = 0;
    counting = true;
}
CountingAllocations::~CountingAllocations() { counting = false; }
size_t CountingAllocations::count() const { return allocations; }
}  // namespace umtest

void* operator new(std::size_t size) {
    if (counting) ++allocations;
    // malloc(0) may return null, which would pass for a failure, so zero bytes become one.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Forwards to the counting form, so an array request is counted once.
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (counting) ++allocations;
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
