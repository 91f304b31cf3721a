#pragma once

// The DNS cache's clock: 100-ns ticks since 1601 on the real-time clock, so a change of the
// system time moves every lifetime. Tests put their own clock in its place.

#include <cstdint>

namespace netweave::dns {

using ClockFunction = uint64_t (*)();

uint64_t CacheNow();

// Null restores the system clock.
void SetCacheClockForTesting(ClockFunction clock);

}  // namespace netweave::dns
