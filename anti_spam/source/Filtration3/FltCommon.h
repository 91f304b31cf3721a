#pragma once

// Result codes of the filtration library's parts and the byte-order helpers with which every
// stored section is read: sections are used in place and may be damaged, so nothing is read by
// casting a pointer.

#include <cstdint>
#include <cstring>

enum : int {
    CF_OK = 0,
    CF_TERM_EMPTY = 1,
    CF_INVALID_MORPH = 2,
    CF_DUPLICATE_TERM = 3,
    CF_DUPLICATE_WEIGHT = 4,
    CF_CONFLICT = 5,
    CF_BREAK = -4,
    CF_ERR_NO_MEMORY = -12,
    CF_ERR_PERMISSION = -13,
    CF_ERR_BAD_DATA = -14,
    CF_ERR_INVALID_ARG = -22,
    CF_ERR_RANGE = -34,
    CF_ERR_EMPTY = -35,
    CF_ERR_MODE = -100,
    CF_ERR_FORMAT = -101,
    CF_ERR_MORPH = -102,
    CF_ERR_LINGPROC = -103,
    CF_ERR_FSTORAGE = -104,
};

const char* cf_result_name(int code);

namespace flt {

inline uint16_t LoadLe16(const void* p) {
    uint8_t b[2];
    std::memcpy(b, p, 2);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline uint32_t LoadLe32(const void* p) {
    uint8_t b[4];
    std::memcpy(b, p, 4);
    return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}
inline uint64_t LoadLe64(const void* p) {
    return uint64_t(LoadLe32(p)) | (uint64_t(LoadLe32(static_cast<const uint8_t*>(p) + 4)) << 32);
}
inline uint16_t LoadBe16(const void* p) {
    uint8_t b[2];
    std::memcpy(b, p, 2);
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
inline uint32_t LoadBe32(const void* p) {
    uint8_t b[4];
    std::memcpy(b, p, 4);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}
inline uint64_t LoadBe64(const void* p) {
    return (uint64_t(LoadBe32(p)) << 32) | LoadBe32(static_cast<const uint8_t*>(p) + 4);
}
inline void StoreLe16(void* p, uint16_t v) {
    uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    std::memcpy(p, b, 2);
}
inline void StoreLe32(void* p, uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    std::memcpy(p, b, 4);
}
inline void StoreLe64(void* p, uint64_t v) {
    StoreLe32(p, uint32_t(v));
    StoreLe32(static_cast<uint8_t*>(p) + 4, uint32_t(v >> 32));
}
inline void StoreBe16(void* p, uint16_t v) {
    uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    std::memcpy(p, b, 2);
}
inline void StoreBe32(void* p, uint32_t v) {
    uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    std::memcpy(p, b, 4);
}
inline void StoreBe64(void* p, uint64_t v) {
    StoreBe32(p, uint32_t(v >> 32));
    StoreBe32(static_cast<uint8_t*>(p) + 4, uint32_t(v));
}

// The folding k(x) of lemma ids: capitalisation bits always, form bits of dictionary lemmas.
inline uint32_t FoldLemma(uint32_t id) { return id >= 0x30000000u ? (id & 0xF003FFFFu) : (id & 0xF3FFFFFFu); }

}  // namespace flt
