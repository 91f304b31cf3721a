// The filter database's own compiled sections from hostile bytes: the input is the stored image
// of both the samples section and the configuration section. Every entry must be checked against
// the section end before it is read.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "DIdavo/vex_log.h"
#include "FilterDbConfig.h"
#include "SamplesDatabase.h"
#include "fstorage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fstorage* storage = [] {
        vex_set_log_level(0);
        fstorage* fs = fstorage_create(vex_default_allocator());
        fstorage_connect_memory(fs, nullptr, 0, O_RDWR | O_CREAT, 0644, 2, nullptr);
        return fs;
    }();
    std::vector<uint8_t> copy(data, data + size);
    fstorage_section* samples = fstorage_get_section(storage, kSectionSampleTexts);
    fstorage_section* config = fstorage_get_section(storage, kSectionFilterConfig);
    if (samples == nullptr || config == nullptr) return 0;
    fstorage_section_set_data(samples, copy.data(), copy.size());
    fstorage_section_set_data(config, copy.data(), copy.size());
    if (SamplesDatabase* table = samples_db_open_fs(vex_default_allocator(), storage)) {
        const char* text = nullptr;
        for (uint32_t id = 0; id < 40; ++id) samples_db_lookup(table, static_cast<uint16_t>(id), &text);
        samples_db_close(table);
    }
    FilterDbStoredConfig stored;
    filterdb_config_load(config, &stored);
    return 0;
}
