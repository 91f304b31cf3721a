#pragma once

// The fuzz input is a list of patches applied to the sections of a small valid database, so
// that mutations reach the section parsers rather than the container's own checks.
//   byte 0: section number (modulo the count); bit 7 set cuts the section at the offset instead
//   bytes 1-2: offset (little-endian, modulo the section size + 1)
//   byte 3: patch length n, then n bytes

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace fuzzpatch {

using Sections = std::map<uint32_t, std::vector<uint8_t>>;

inline void Apply(Sections& sections, const std::vector<uint32_t>& ids, const uint8_t* data, size_t size) {
    size_t i = 0;
    while (i + 4 <= size && !ids.empty()) {
        const uint32_t id = ids[(data[i] & 0x7F) % ids.size()];
        const bool cut = (data[i] & 0x80) != 0;
        std::vector<uint8_t>& s = sections[id];
        const size_t offset = (size_t{data[i + 1]} | (size_t{data[i + 2]} << 8)) % (s.size() + 1);
        size_t n = data[i + 3];
        i += 4;
        if (cut) {
            s.resize(offset);
            continue;
        }
        n = n < size - i ? n : size - i;
        if (s.size() < offset + n) {
            s.resize(offset + n);
        }
        for (size_t k = 0; k < n; ++k) {
            s[offset + k] = data[i + k];
        }
        i += n;
    }
}

}  // namespace fuzzpatch
