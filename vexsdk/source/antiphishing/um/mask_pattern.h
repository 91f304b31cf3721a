#pragma once

// URL mask syntax: "*" any run of characters, "?" one character, "\" makes the next byte a plain
// character. A mask splits at its first "/" into a host part and a path part; key expansion turns
// it into the (host part, path part) pairs that the stores insert.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace um::db::mask {

// Characters are their bytes as signed 8-bit values; wildcards sort after every character.
constexpr int32_t STAR = 0x100000;
constexpr int32_t ANY = 0x100001;
constexpr int32_t kSlash = '/';
constexpr int32_t kDot = '.';

using Symbols = std::vector<int32_t>;

// Parses mask bytes into `out` (replaced), with every wildcard run rewritten as its "?"s followed
// by one "*".
void ParseMask(const uint8_t* text, size_t size, Symbols& out);

struct KeyExpansion {
    Symbols host;
    std::optional<Symbols> bare_host;  // "*.rest" also stands for "rest"
    // In order; the single STAR means any path, an empty part the empty path.
    std::vector<Symbols> paths;
};

// For a non-empty normalised sequence.
KeyExpansion ExpandKeys(const Symbols& symbols);

}  // namespace um::db::mask
