#pragma once

// The configuration section 0x1400030 of a filter database: 22 bytes, big-endian.

#include <stddef.h>
#include <stdint.h>
#include "BaseLayout.h"

struct fstorage_section;

constexpr size_t kFilterConfigSize = 22;
constexpr uint32_t kFilterDbOwnsStorage = 0x80000;  // run-time only, never stored

struct FilterDbStoredConfig {
    uint8_t work_mode_2;  // the base was saved for read-only checked opening
    uint16_t version;
    uint32_t flags;
    double rate;
    uint64_t max_text_length;
};

// The section image of a save in mode 0 (work mode 1) or 1 (work mode 2); any other mode
// leaves byte 0 at 0.
void filterdb_config_encode(uint8_t out[kFilterConfigSize], int mode, uint32_t flags, double rate,
                            uint64_t max_text_length);
// 0, or -1 with the error logged.
int filterdb_config_load(fstorage_section* section, FilterDbStoredConfig* config);
