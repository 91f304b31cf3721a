#pragma once

// Bounds on what the image-signature search structures keep per message and per base. Searched
// keys come from images in mail, and stored images come from update packages, whose section
// digest proves no origin: both are outside input.

#include <stddef.h>
#include <stdint.h>

namespace ivh {

// Entries of one trie's search-result cache. Every distinct signature that mail brings would
// otherwise add one for as long as the base stays open; past the cap lookups still answer and
// new results are not kept.
inline constexpr size_t kMaxCacheEntries = 1u << 16;

// Key bytes held by one trie's cache in all, for the same reason with long keys.
inline constexpr size_t kMaxCacheKeyBytes = 16u << 20;

// Cursors of one kind-13 match. A step that may or may not belong to a signature keeps both
// hypotheses, so contours of one class can otherwise multiply cursors exponentially.
inline constexpr size_t kMaxMatchCursors = 4096;

}  // namespace ivh
