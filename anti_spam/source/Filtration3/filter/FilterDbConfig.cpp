/*
 * Translates the configuration section of a filter database between its fixed big-endian image and
 * a plain record. Encoding fills a buffer the caller has already sized; loading checks the section
 * step by step and decodes it only when all checks pass. Both sides share the same byte offsets,
 * so a change to one needs the same change in the other.
 */
#include "FilterDbConfig.h"

#include <string.h>

#include "DIdavo/vex_log.h"
#include "fstorage.h"

namespace {

// The high byte goes first: 10000, or 0x2710, becomes 0x27 then 0x10.
void PutBE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void PutBE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint16_t GetBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t GetBE32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

constexpr const char* kLoad = "filterdb_config_load";

}  // namespace

void filterdb_config_encode(uint8_t out[kFilterConfigSize], int mode, uint32_t flags, double rate,
                            uint64_t max_text_length) {
    // Clears the bytes that no field fills, 8 to 11 and 18 to 21, so that equal settings give
    // equal images.
    memset(out, 0, kFilterConfigSize);
    out[0] = mode == 0 ? 1 : mode == 1 ? 2 : 0;
    PutBE16(out + 2, 2);
    PutBE32(out + 4, flags & ~kFilterDbOwnsStorage);
    // A rate that is not a number or below 0 stores 0 rather than an undefined conversion.
    uint16_t stored = rate > 10.0 ? 10000 : rate > 0.0 ? static_cast<uint16_t>(rate * 1000.0) : 0;
    PutBE16(out + 12, stored);
    // The field has 32 bits, so only the low half of the length is kept.
    PutBE32(out + 14, static_cast<uint32_t>(max_text_length));
}

int filterdb_config_load(fstorage_section* section, FilterDbStoredConfig* config) {
    if (section == nullptr || config == nullptr) {
        vex_log_error("%hs error: invalid arguments.", kLoad);
        return -1;
    }
    if (fstorage_section_load(section) != 0) {
        fstorage* storage = fstorage_section_get_storage(section);
        vex_log_error("%hs error: fstorage_section_load error. Section id=%X error code=%d(%hs).", kLoad,
                      fstorage_section_get_id(section), fstorage_get_last_error(storage), fstorage_strerror(storage));
        return -1;
    }
    // A longer section is accepted and its extra bytes are ignored.
    if (fstorage_section_get_size(section) < kFilterConfigSize) {
        vex_log_error("%hs error: fstorage section incorrect size. Section id=%X. Expected at least %u bytes.", kLoad,
                      fstorage_section_get_id(section), static_cast<unsigned>(kFilterConfigSize));
        return -1;
    }
    // Failures above this point leave the caller's record untouched; those below leave it zeroed.
    memset(config, 0, sizeof *config);
    auto* data = static_cast<const uint8_t*>(fstorage_section_get_data(section));
    if (data == nullptr) {
        vex_log_error("%hs error: wrong section data. Section id=%X", kLoad, fstorage_section_get_id(section));
        return -1;
    }
    if (data[0] != 1 && data[0] != 2) {
        vex_log_error("%hs error: wrong work mode. %d ", kLoad, data[0]);
        return -1;
    }
    config->work_mode_2 = data[0] == 2;
    config->version = GetBE16(data + 2);
    config->flags = GetBE32(data + 4);
    // Undoes the thousandfold scaling: a rate of 2.5 is stored as 2500 and read back as 2.5.
    config->rate = GetBE16(data + 12) / 1000.0;
    config->max_text_length = GetBE32(data + 14);
    return 0;
}
