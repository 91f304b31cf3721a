// Mutations of the sections of valid bases. The input is 8 counts and 8 sizes (u32), then the
// sections back to back; a header that passes every check is built around them, so the section
// loaders themselves take the blows.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "testing/urlmasks/ufdb.h"
#include "um/database.h"
#include "um/error.h"
#include "um/header.h"
#include "um/joint_url_masks.h"
#include "um/legacy_url_masks.h"

namespace {

constexpr size_t kSections = 8;
constexpr size_t kLinks = 7;
constexpr uint32_t kLargestCount = 4096;  // keeps the forced links section small

uint32_t U32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void Put(std::string& out, size_t at, uint32_t v) { std::memcpy(&out[at], &v, 4); }

std::string BaseOf(const uint8_t* data, size_t size) {
    uint32_t counts[kSections];
    uint32_t sizes[kSections];
    for (size_t i = 0; i < kSections; ++i) {
        counts[i] = U32(data + 4 * i) % (kLargestCount + 1);
        sizes[i] = U32(data + 32 + 4 * i);
    }
    const uint8_t* p = data + 64;
    size_t left = size - 64;
    std::string bodies[kSections];
    for (size_t i = 0; i < kSections; ++i) {
        const size_t n = std::min<size_t>(sizes[i], left);
        bodies[i].assign(reinterpret_cast<const char*>(p), n);
        p += n;
        left -= n;
    }
    // Links: one per word, word hash, black URL and black hash, the missing ones pointing at 0.
    const uint32_t links = counts[1] + static_cast<uint32_t>(bodies[2].size() / 8) + counts[3] +
                           static_cast<uint32_t>(bodies[4].size() / 8);
    counts[kLinks] = links;
    bodies[kLinks].resize(2 * size_t{links});
    std::string out(um::db::kHeaderSize, '\0');
    Put(out, 0, um::db::kMagic);
    Put(out, 4, um::db::kMajorVersion << 16);
    size_t field = 8;
    for (size_t i = 0; i < kSections; ++i) {
        Put(out, field, static_cast<uint32_t>(out.size()));
        Put(out, field + 4, static_cast<uint32_t>(bodies[i].size()));
        field += 8;
        if (i != 2 && i != 4 && i != 6) {
            Put(out, field, counts[i]);
            field += 4;
        }
        out += bodies[i];
    }
    return out;
}

template <typename Store>
void Run(const std::string& bytes) {
    um::db::URLMasksDatabase db;
    db.AttachMasks(std::make_unique<Store>(), std::make_unique<Store>());
    const int rc = db.Load(vextest::urlmasks::Stream(bytes), 3);
    if (rc < 0 || rc > 3) __builtin_trap();
    try {
        if (db.Build() != 0) __builtin_trap();
    } catch (const um::OutOfRangeError&) {
    } catch (const std::out_of_range&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 64) return 0;
    const std::string bytes = BaseOf(data, size);
    Run<um::db::mask::LegacyURLMasks>(bytes);
    Run<um::db::mask::JointURLMasks>(bytes);
    return 0;
}
