// Connects whatever bytes it is given as a container, shared and copied, loads every section and
// reads ranges of them; a writable copy is saved back into its own buffer. Nothing may read or
// write outside the input, whatever its offsets and lengths claim.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "DIdavo/vex_log.h"
#include "fstorage.h"

namespace {

uint32_t Be32(const uint8_t* data, size_t size, uint64_t at) {
    if (at + 4 > size) {
        return 0;
    }
    return (uint32_t{data[at]} << 24) | (uint32_t{data[at + 1]} << 16) | (uint32_t{data[at + 2]} << 8) | data[at + 3];
}

// The ids the table claims, read here with our own bounds, to look each one up.
std::vector<uint32_t> ClaimedIds(const uint8_t* data, size_t size) {
    std::vector<uint32_t> ids;
    const uint32_t count = Be32(data, size, 12);
    const uint64_t table = Be32(data, size, 16);
    for (uint64_t i = 0; i < count && table + 8 * i + 4 <= size && ids.size() < 4096; ++i) {
        ids.push_back(Be32(data, size, uint64_t{Be32(data, size, table + 8 * i)} + 8));
    }
    return ids;
}

unsigned Touch(fstorage* fs, const std::vector<uint32_t>& ids) {
    unsigned sum = 0;
    fstorage_load_sections(fs);
    for (uint32_t id : ids) {
        fstorage_section* s = fstorage_find_section(fs, id);
        const uint64_t size = fstorage_section_get_size(s);
        const auto* all = static_cast<const uint8_t*>(fstorage_section_get_range(s, 0, size));
        if (all && size) {
            sum += all[0] + all[size - 1];
        }
        fstorage_section_get_range(s, size / 2, size - size / 2 + 1);
        const auto* data = static_cast<const uint8_t*>(fstorage_section_get_data(s));
        const uint64_t after = fstorage_section_get_size(s);
        if (data && after) {
            sum += data[after - 1];
        }
    }
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vex_set_log_callback(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint32_t> ids = ClaimedIds(data, size);
    volatile unsigned sum = 0;

    if (fstorage* fs = fstorage_create(vex_default_allocator())) {
        if (fstorage_connect_memory_shared(fs, data, size, nullptr) == FSTORAGE_OK) {
            if (fstorage* clone = fstorage_clone(fs)) {
                sum = sum + Touch(clone, ids);
                fstorage_destroy(clone);
            }
        }
        fstorage_destroy(fs);
    }

    // An exact copy: the storage may write into it when saving, and nowhere else.
    std::vector<uint8_t> copy(data, data + size);
    if (fstorage* fs = fstorage_create(vex_default_allocator())) {
        if (fstorage_connect_memory(fs, copy.data(), copy.size(), 0, 0, FSTORAGE_MODE_WRITE, nullptr) ==
            FSTORAGE_OK) {
            sum = sum + Touch(fs, ids);
            fstorage_section_set_data(fstorage_get_section(fs, 1), "x", 1);
            fstorage_close(fs);
            sum = sum + Touch(fs, ids);
        }
        fstorage_destroy(fs);
    }
    return 0;
}
