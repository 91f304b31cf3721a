// The first two bytes give a raster of up to 256 x 256, the rest its pixels (repeated to fill
// it); the recogniser runs over it and every result is read. Nothing may read outside the raster.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/vex_log.h"
#include "zar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vex_set_log_level(VEX_LOG_QUIET);
    if (size < 3) {
        return 0;
    }
    const int width = data[0] + 1;
    const int height = data[1] + 1;
    std::vector<uint8_t> pixels(size_t(width) * height);
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = data[2 + i % (size - 2)];
    }
    const VEXAllocator* allocator = vex_default_allocator();
    zar_expert_handle* handle = zar_expert_create(allocator);
    IVHConfig* config = CreateConfig(allocator);
    // Loose text rules, so that small rasters reach the signatures too.
    config->min_lines = 1;
    config->min_line_words = 1;
    config->min_word_length = 1;
    config->good_lines = 0;
    config->min_text_percent = data[0] % 2 == 0 ? 0 : 60;
    zar_set_params(handle, config);
    zar_process_gray_array(allocator, handle, pixels.data(), width, height);
    bool text;
    uint64_t n, lines = 0;
    uint32_t percent;
    int32_t w, h;
    zar_is_text_image(handle, &text);
    zar_get_symbols_count(handle, &n);
    zar_get_words_count(handle, &n);
    zar_get_lines_count(handle, &lines);
    for (uint64_t line = 0; line <= lines; ++line) {
        zar_get_line_words_count(handle, line, &n);
        zar_get_word_symbols_count(handle, line, 0, &n);
    }
    zar_get_text_percent(handle, &percent);
    zar_get_image_size(handle, &w, &h);
    for (auto get : {zar_get_kind8_signature, zar_get_kind9_signature, zar_get_kind10_signature,
                     zar_get_kind11_signature, zar_get_kind12_signature, zar_get_kind13_signature}) {
        zar_signature slot = {0, nullptr};
        get(handle, &slot);
        if (slot.data != nullptr) {
            VEXFree(allocator, slot.data);
        }
    }
    wobl::array<ZAR::ShapeText> texts(allocator);
    wobl::array<wobl::array<uint32_t>> points(allocator);
    handle->expert->GetShapeTexts(&texts, &points);
    ZAR::Expert::ReleaseShapeTexts(allocator, &texts);
    DestroyConfig(allocator, config);
    zar_expert_destroy(allocator, handle);
    return 0;
}
