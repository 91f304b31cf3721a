// The hosts and paths base over arbitrary bytes: it loads or refuses with ap::Error.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ap/error.h"
#include "internal/url/hosts_pathes_db.h"
#include "internal/url/readable_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint8_t kEmpty = 0;
    try {
        const HashedCatHostsPathes db(
            std::make_shared<util::ReadableBuffer>(size ? data : &kEmpty, static_cast<int32_t>(size)));
        HashedCatHostsPathes::Key key{};
        db.Record(key);
    } catch (const ap::Error&) {
    }
    return 0;
}
