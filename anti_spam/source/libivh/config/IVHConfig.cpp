/*
 * Fills an IVHConfig with its defaults and converts its numeric fields to and from a fixed block
 * of 176 bytes. Writing and reading walk the same table of member pointers, so the two directions
 * cannot disagree about the order. The block is big-endian whatever the host: four magic bytes, a
 * version, then 42 values. Both directions check their arguments before they change anything, and
 * the run-time fields at the end of the struct are not part of the block.
 */
#include "IVHConfig.h"

#include <string.h>

#include "DIdavo/vex_log.h"

namespace {

// Has no terminating zero, so it is compared and copied with an explicit length of 4.
constexpr uint8_t kMagic[4] = {'I', 'V', 'H', 'P'};
// Written into each block but not checked when one is read.
constexpr uint32_t kVersion = 3;

// The block's order, which is not the field order: entry i is stored at offset 8 + 4i.
constexpr int32_t IVHConfig::* kBlockFields[] = {
    &IVHConfig::gif_min_delay,          &IVHConfig::gif_max_frames,         &IVHConfig::gif_time_window,
    &IVHConfig::spare_flag,             &IVHConfig::char_min_width,         &IVHConfig::char_max_width,
    &IVHConfig::char_min_height,        &IVHConfig::char_max_height,        &IVHConfig::spare_value,
    &IVHConfig::min_word_length,        &IVHConfig::max_word_length,        &IVHConfig::min_line_words,
    &IVHConfig::min_lines,              &IVHConfig::min_text_percent,       &IVHConfig::gif_min_interval,
    &IVHConfig::word_gap_factor,        &IVHConfig::good_word_length,       &IVHConfig::good_line_words,
    &IVHConfig::good_lines,             &IVHConfig::kind_switch_a,          &IVHConfig::kind_switch_b,
    &IVHConfig::recogniser_param_1,     &IVHConfig::recogniser_param_2,     &IVHConfig::recogniser_param_3,
    &IVHConfig::recogniser_param_4,     &IVHConfig::recogniser_param_5,     &IVHConfig::kind10_enabled,
    &IVHConfig::kind10_distance_percent, &IVHConfig::kind10_length_percent, &IVHConfig::kind11_enabled,
    &IVHConfig::kind12_enabled,         &IVHConfig::kind12_length_percent,  &IVHConfig::kind12_distance_percent,
    &IVHConfig::classifier_param,       &IVHConfig::contour_min_width,      &IVHConfig::contour_max_width,
    &IVHConfig::contour_min_height,     &IVHConfig::contour_max_height,     &IVHConfig::kind13_enabled,
    &IVHConfig::kind13_tolerance,       &IVHConfig::big_image_size,         &IVHConfig::big_image_limit,
};
// 8 + 4 * 42 = 176. This catches a field added or left out, but not two swapped entries, which
// would silently change the stored format.
static_assert(8 + 4 * sizeof(kBlockFields) / sizeof(kBlockFields[0]) == kIVHConfigBlockSize);

// Shifting makes the result independent of the host's byte order: 6000, or 0x1770, is stored as 00
// 00 17 70.
void PutBig(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

uint32_t GetBig(const uint8_t* at) {
    // The bytes are widened to uint32_t first; as plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

}  // namespace

int zar_init_params(IVHConfig* config) {
    if (config == nullptr) {
        return 1;
    }
    // Pairs of field and value, so the order here is free; fields that are not listed keep what
    // they held.
    static constexpr struct {
        int32_t IVHConfig::* field;
        int32_t value;
    } kRecogniser[] = {
        {&IVHConfig::char_min_width, 1},        {&IVHConfig::char_max_width, 90},
        {&IVHConfig::char_min_height, 5},       {&IVHConfig::char_max_height, 40},
        {&IVHConfig::spare_value, 1000},        {&IVHConfig::min_word_length, 3},
        {&IVHConfig::max_word_length, 17},      {&IVHConfig::word_gap_factor, 10},
        {&IVHConfig::min_line_words, 2},        {&IVHConfig::min_lines, 3},
        {&IVHConfig::good_word_length, 2},      {&IVHConfig::good_line_words, 3},
        {&IVHConfig::good_lines, 3},            {&IVHConfig::min_text_percent, 60},
        {&IVHConfig::recogniser_param_1, 51200}, {&IVHConfig::recogniser_param_2, 15},
        {&IVHConfig::recogniser_param_3, 3},    {&IVHConfig::recogniser_param_4, 10},
        {&IVHConfig::recogniser_param_5, 3},    {&IVHConfig::contour_min_width, 5},
        {&IVHConfig::contour_max_width, 600},   {&IVHConfig::contour_min_height, 5},
        {&IVHConfig::contour_max_height, 600},
    };
    for (const auto& entry : kRecogniser) {
        config->*entry.field = entry.value;
    }
    return 0;
}

// The config must not be null, since it is cleared before zar_init_params makes its check.
// Clearing comes first because the fields not set below, among them gif_min_delay,
// gif_min_interval and the factory pointers, have zero or null as their default.
void SetIVHConfigDefaults(IVHConfig* config) {
    memset(config, 0, sizeof(*config));
    zar_init_params(config);
    config->kind_switch_a = 1;
    config->kind_switch_b = 1;
    config->kind11_enabled = 1;
    config->kind10_enabled = 1;
    config->kind10_distance_percent = 15;
    config->kind10_length_percent = 15;
    config->kind12_enabled = 1;
    config->kind12_length_percent = 15;
    config->kind12_distance_percent = 15;
    config->classifier_param = 1;
    config->gif_max_frames = 5;
    config->gif_time_window = 6000;
    config->kind13_enabled = 1;
    config->kind13_tolerance = 5;
    config->big_image_size = 102400;
    config->big_image_limit = 5;
    config->enabled = 1;
}

IVHConfig* CreateConfig(const VEXAllocator* allocator) {
    // No constructor runs; the struct holds plain numbers and pointers, so zeroed memory and the
    // defaults are enough.
    auto* config = static_cast<IVHConfig*>(VEXCalloc(allocator, sizeof(IVHConfig)));
    if (config != nullptr) {
        SetIVHConfigDefaults(config);
    }
    return config;
}

// Frees the struct alone, not the factories or the scanner it points to. The allocator must be the
// one given to CreateConfig.
void DestroyConfig(const VEXAllocator* allocator, IVHConfig* config) {
    if (config != nullptr) {
        VEXFree(allocator, config);
    }
}

int SerializeIVHConfig(const IVHConfig* config, uint8_t* block, size_t block_size) {
    if (config == nullptr || block == nullptr || block_size < kIVHConfigBlockSize) {
        vex_log_error("%hs. Invalid arguments", "SerializeIVHConfig");
        return -1;
    }
    memcpy(block, kMagic, 4);
    PutBig(block + 4, kVersion);
    uint8_t* at = block + 8;
    for (auto field : kBlockFields) {
        // The cast keeps the bit pattern, so negative values survive: -1 is stored as FF FF FF FF
        // and read back as -1.
        PutBig(at, static_cast<uint32_t>(config->*field));
        at += 4;
    }
    return kIVHConfigBlockSize;
}

int DeserializeIVHConfig(IVHConfig* config, const uint8_t* block, size_t block_size) {
    if (config == nullptr || block == nullptr || block_size < kIVHConfigBlockSize) {
        vex_log_error("%hs. Invalid arguments", "DeserializeIVHConfig");
        return -1;
    }
    // Comes before the first assignment, so a block with a wrong magic leaves the config whole.
    if (memcmp(block, kMagic, 4) != 0) {
        vex_log_error("%hs. Incorrect ivh magic number", "DeserializeIVHConfig");
        return -1;
    }
    // Skips the magic and the version. Entry 2, gif_time_window, is thus read from offset 8 + 4 *
    // 2 = 16.
    const uint8_t* at = block + 8;
    for (auto field : kBlockFields) {
        config->*field = static_cast<int32_t>(GetBig(at));
        at += 4;
    }
    return kIVHConfigBlockSize;
}

// The config is not const because any direction other than 1 overwrites it.
int SerializeConfig(IVHConfig* config, uint8_t* block, size_t block_size, int direction) {
    return direction == 1 ? SerializeIVHConfig(config, block, block_size)
                          : DeserializeIVHConfig(config, block, block_size);
}
