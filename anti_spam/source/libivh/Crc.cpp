/*
 * Computes CRCs from lookup tables, one byte at a time: a reflected CRC-32, a CRC-16 that works
 * from the top bit down, and a 64-bit value joined from two CRC-32s. The tables are compile-time
 * constants, so nothing has to be set up before the first call.
 */
#include "Crc.h"

#include <array>

namespace ivh {
namespace {

constexpr std::array<uint32_t, 256> MakeCrc32Table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint16_t, 256> MakeCrc16Table() {
    std::array<uint16_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i << 8);
        for (int k = 0; k < 8; ++k)
            c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
        table[i] = c;
    }
    return table;
}

constexpr auto kCrc32Table = MakeCrc32Table();
constexpr auto kCrc16Table = MakeCrc16Table();

}  // namespace

uint32_t Crc32(const void* data, size_t length) {
    // Gives what the loop would give for no bytes, since 0xFFFFFFFF ^ 0xFFFFFFFF is 0.
    if (data == nullptr || length == 0)
        return 0;
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i)
        crc = kCrc32Table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

uint64_t SplitCrc64(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    // An odd byte goes to the second half: n = 5 splits into 2 and 3 bytes, n = 1 into 0 and 1.
    const size_t half = n / 2;
    return (uint64_t{Crc32(p, half)} << 32) | Crc32(p + half, n - half);
}

uint32_t Crc16(const void* data, size_t length) {
    if (data == nullptr)
        return 0;
    const auto* p = static_cast<const uint8_t*>(data);
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ kCrc16Table[((crc >> 8) ^ p[i]) & 0xFF]);
    return crc;
}

}  // namespace ivh
