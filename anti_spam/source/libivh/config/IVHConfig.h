#pragma once

// Every setting of the image work. The 42 numeric fields after the first are what a base stores in
// its 176-byte "IVHP" block; the flags and pointers at the end exist at run time only.

#include <stddef.h>
#include <stdint.h>

#include "DIdavo/VEXAllocator.h"

class IImageContainerFactory;
namespace qrcode {
class IScanner;
}

struct IVHConfig {
    int32_t char_min_width;
    int32_t char_max_width;
    int32_t char_min_height;
    int32_t char_max_height;
    int32_t spare_value;
    int32_t min_word_length;
    int32_t max_word_length;
    int32_t word_gap_factor;
    int32_t min_line_words;
    int32_t min_lines;
    int32_t good_word_length;
    int32_t good_line_words;
    int32_t good_lines;
    int32_t min_text_percent;
    int32_t recogniser_param_1;
    int32_t recogniser_param_2;
    int32_t recogniser_param_3;
    int32_t recogniser_param_4;
    int32_t recogniser_param_5;
    int32_t contour_min_width;
    int32_t contour_max_width;
    int32_t contour_min_height;
    int32_t contour_max_height;
    int32_t spare_flag;
    int32_t kind_switch_a;
    int32_t kind_switch_b;
    int32_t kind11_enabled;
    int32_t kind10_enabled;
    int32_t kind10_distance_percent;
    int32_t kind10_length_percent;
    int32_t kind12_enabled;
    int32_t kind12_length_percent;
    int32_t kind12_distance_percent;
    int32_t classifier_param;
    int32_t gif_max_frames;
    int32_t gif_min_delay;
    int32_t gif_time_window;
    int32_t gif_min_interval;
    int32_t kind13_enabled;
    int32_t kind13_tolerance;
    int32_t big_image_size;
    int32_t big_image_limit;
    uint8_t enabled;
    uint8_t statistics_mode;
    IImageContainerFactory* png_factory;  // not owned
    IImageContainerFactory* jpg_factory;
    IImageContainerFactory* gif_factory;
    qrcode::IScanner* qr_scanner;
    uint8_t qr_disabled;
};

inline constexpr int kIVHConfigBlockSize = 176;

// The recogniser's defaults: the first 23 fields, char_min_width to contour_max_height. 1 without
// a config, else 0. Part of the recogniser's C interface; here so that the defaults sit in one place.
int zar_init_params(IVHConfig* config);

// Resets the whole object, run-time fields included, to the defaults.
void SetIVHConfigDefaults(IVHConfig* config);

// A zero-filled object from the allocator with the defaults, or null.
IVHConfig* CreateConfig(const VEXAllocator* allocator);
// Null is ignored.
void DestroyConfig(const VEXAllocator* allocator, IVHConfig* config);

// 176, or -1 (logged) with the config untouched. Bytes after the 176th are left as they are.
int SerializeIVHConfig(const IVHConfig* config, uint8_t* block, size_t block_size);
int DeserializeIVHConfig(IVHConfig* config, const uint8_t* block, size_t block_size);
// Direction 1 writes the block, any other value reads it.
int SerializeConfig(IVHConfig* config, uint8_t* block, size_t block_size, int direction);
