#pragma once

// The index of an update source: every file it offers with its size and SHA-256. The index comes
// from outside, so each entry is checked before anything is fetched or written.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/rtl/object.h"

namespace ufacade {

inline constexpr size_t kMaxIndexSize = 1 << 20;
// A file above this is refused before it is fetched.
inline constexpr uint64_t kMaxFileSize = uint64_t{1} << 32;

struct IndexEntry {
    std::string path;  // "core/..." or "data/...", no empty, "." or ".." component
    uint64_t size = 0;
    std::string sha256;  // 64 lower-case hex digits
};

// Whether the path may be installed: relative, below "core/" or "data/", clean components.
bool IsInstallablePath(std::string_view path);

// The entries of an index text; 0x80000069 for anything malformed (XML, a size, a digest, a path
// or a path listed twice).
oxa::result_t ParseIndex(std::string_view text, std::vector<IndexEntry>& out);

}  // namespace ufacade
