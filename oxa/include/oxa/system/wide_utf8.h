#pragma once

// Buffer-to-buffer transcoders between 32-bit code points and UTF-8.
//
// Unlike the string converters these work on plain caller buffers, accept the historical five- and
// six-byte UTF-8 forms, and report failure only by returning 0. Bytes or code points written before
// a failure stay in the target and are to be ignored. A caller that wants the whole text sizes the
// target at 6 bytes per code point.

#include <cstddef>
#include <cstdint>

namespace oxa {

// Flag bits of the flagged transcoders.
enum WideUtf8Flags : uint32_t {
    Lenient = 1,  // skip what cannot be transcoded instead of failing the call
    SkipBom = 2,  // drop U+FEFF
};

// Encodes `count` code points. With a null `target` only measures; otherwise writes at most `size`
// bytes (no terminator). Returns the number of bytes, or 0 for an empty or null source, a target of
// size 0, a surrogate or a value of 0x80000000 and above, or a code point that does not fit.
size_t EncodeWideToUtf8(const uint32_t* source, size_t count, char* target, size_t size);

// The same encoding, with `Lenient` skipping surrogates and values of 0x80000000 and above, and
// `SkipBom` skipping U+FEFF. Returns the number of bytes of the code points kept, 0 on failure.
size_t EncodeWideToUtf8Flags(const uint32_t* source, size_t count, char* target, size_t size,
                             uint32_t flags);

// Decodes `length` bytes into at most `capacity` code points (a null `target` counts only).
// Without `Lenient` the lead bytes C0, C1, F5 and FF, a malformed or truncated sequence, a full
// target or a decoded surrogate fail the call (0); with it, a malformed position's byte is skipped and
// a surrogate dropped. `SkipBom` drops U+FEFF when writing. Counting applies neither dropping rule,
// so a count can exceed what writing stores.
size_t DecodeUtf8ToWideFlags(const char* source, size_t length, uint32_t* target,
                             size_t capacity, uint32_t flags);

}  // namespace oxa
