#pragma once

// Section access shared by the stored linguistic tables.

#include <cstddef>
#include <cstdint>

#include "fstorage.h"

namespace ling {

// The data of a section that exists, loads and holds at least `min_size` bytes; else null.
// size_out (optional) receives the section's size.
uint8_t* SectionData(fstorage* storage, uint32_t id, size_t min_size, size_t* size_out = nullptr);

// Creates the section when absent and resizes it to exactly `size` bytes; its data, or null.
// A table reference that pointed at the section's old data is moved to the new data.
uint8_t* PrepareSection(fstorage* storage, uint32_t id, size_t size, const uint8_t** table = nullptr);

inline uint32_t LoadBE32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint16_t LoadBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void StoreBE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline void StoreBE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

}  // namespace ling

namespace ling {

// A character near the end of a text that is not NUL-terminated is read from a zero-padded copy,
// so that nothing reads past the text, whatever its bytes claim.
// Lead bytes may claim up to six bytes, so the copy holds eight and a NUL after them.
inline constexpr size_t kPadSize = 16;
inline const char* PaddedChar(const char* p, size_t left, char* pad) {
    if (left >= 8) {
        return p;
    }
    for (size_t i = 0; i < kPadSize; ++i) {
        pad[i] = i < left ? p[i] : '\0';
    }
    return pad;
}

// Well-formed two-byte UTF-8 characters (leads 0xC2..0xDF, one continuation byte) numbered from 0,
// for tables that keep what the code-page interface said of each; -1 for any other pair.
inline constexpr size_t kTwoByteChars = 30 * 64;
inline int TwoByteIndex(const char* c) {
    const auto lead = static_cast<uint8_t>(c[0]), next = static_cast<uint8_t>(c[1]);
    return lead >= 0xC2 && lead <= 0xDF && (next & 0xC0) == 0x80 ? (lead - 0xC2) * 64 + (next & 0x3F) : -1;
}

}  // namespace ling
