#pragma once

// The 92-byte header of a "UFDB" base file: 23 little-endian u32 values.

#include <cstdint>

#include "um/input_stream.h"

namespace um::db {

constexpr uint32_t kHeaderSize = 92;
constexpr uint32_t kMagic = 0x42444655;  // "UFDB"
constexpr uint32_t kMajorVersion = 1;

struct Header {
    uint32_t magic = 0;
    uint32_t version = 0;
    Section categories;
    Section words;
    Section word_hashes;
    Section black_urls;
    Section black_url_hashes;
    Section white_urls;
    Section white_url_hashes;
    Section category_links;

    // From the 92 bytes; the hash sections' counts are size / 8.
    static Header Decode(const uint8_t* bytes);
};

}  // namespace um::db
