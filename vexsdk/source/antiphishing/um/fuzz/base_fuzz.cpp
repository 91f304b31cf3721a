// Base files come with base updates: any bytes, loaded for phishing (flags 1) and then for parental
// control (flags 3) into one database and built, must end in a result code or a documented
// error, never outside the input or the structures built from it.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "testing/urlmasks/ufdb.h"
#include "um/database.h"
#include "um/error.h"
#include "um/joint_url_masks.h"
#include "um/legacy_url_masks.h"

namespace {

template <typename Store>
void Run(const std::string& bytes) {
    um::db::URLMasksDatabase db;
    db.AttachMasks(std::make_unique<Store>(), std::make_unique<Store>());
    for (uint32_t flags : {1u, 3u}) {
        const int rc = db.Load(vextest::urlmasks::Stream(bytes), flags);
        if (rc < 0 || rc > 3) __builtin_trap();
    }
    try {
        if (db.Build() != 0) __builtin_trap();
    } catch (const um::OutOfRangeError&) {  // a node with 256 characters
    } catch (const std::out_of_range&) {    // category-set indices wider than 31 bits
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    Run<um::db::mask::LegacyURLMasks>(bytes);
    Run<um::db::mask::JointURLMasks>(bytes);
    return 0;
}
