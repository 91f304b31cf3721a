#pragma once

#include <stddef.h>
#include <stdint.h>

namespace ivh {

// CRC-32 of IEEE 802.3, as zlib's crc32; 0 for no bytes.
uint32_t Crc32(const void* data, size_t length);

// CRC-32 of the first n/2 bytes in the upper half and of the rest in the lower; an empty half is 0.
uint64_t SplitCrc64(const void* data, size_t n);

// CRC-16/CCITT-FALSE in the low 16 bits; 0xFFFF for no bytes, 0 for a missing buffer.
uint32_t Crc16(const void* data, size_t length);

}  // namespace ivh
