/*
 * Defines the process-wide switch that makes every cache acquire fail on demand, and the one
 * throwing function that all cache instantiations share.
 */
#include "vector_cache.h"

#include <atomic>

namespace netweave::url {

namespace {
std::atomic<bool> g_exhausted{false};
}  // namespace

void ExhaustCachesForTesting(bool exhausted) { g_exhausted.store(exhausted, std::memory_order_relaxed); }
bool CachesExhaustedForTesting() { return g_exhausted.load(std::memory_order_relaxed); }

void ThrowCacheExhausted() { throw oxa::CheckFailedException("netweave/source/url_normalizer/vector_cache", __LINE__); }

}  // namespace netweave::url
