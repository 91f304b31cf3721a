/*
 * Reads time through an atomic function pointer, so a test can swap the clock while other threads
 * call CacheNow.
 */
#include "cache_clock.h"

#include <atomic>

#include "oxa/system/datetime.h"

namespace netweave::dns {

namespace {

uint64_t SystemNow() { return static_cast<uint64_t>(oxa::datetime::Now() + oxa::datetime::kUtcEpochOffset); }

std::atomic<ClockFunction> g_clock{SystemNow};

}  // namespace

uint64_t CacheNow() { return g_clock.load(std::memory_order_relaxed)(); }

void SetCacheClockForTesting(ClockFunction clock) { g_clock.store(clock ? clock : SystemNow); }

}  // namespace netweave::dns
