/*
 * Declares the handle and the functions that take a grey image to its text verdict, counts and
 * signatures. A caller creates a handle, sets the parameters, processes the pixels, queries the
 * results and destroys the handle. Results come back through output pointers, with the return
 * value left for the code.
 */
#pragma once

// The recogniser's call interface. Every function with a handle returns 2 without one; results
// are the recogniser's codes (zar_error_name). A handle serves one image.

#include <stdint.h>

#include "DIdavo/VEXAllocator.h"
#include "Expert.h"
#include "IVHConfig.h"

// Owns both objects, which zar_expert_destroy frees. The expert exists from creation on; the image
// stays null until the first zar_process_gray_array with a valid size.
struct zar_expert_handle {
    ZAR::Expert* expert;
    ZAR::ImageFileGray* image;
};

using zar_signature = ZAR::Signature;

zar_expert_handle* zar_expert_create(const VEXAllocator* allocator);
void zar_expert_destroy(const VEXAllocator* allocator, zar_expert_handle* handle);
void zar_set_params(zar_expert_handle* handle, const IVHConfig* config);
int zar_process_gray_array(const VEXAllocator* allocator, zar_expert_handle* handle, const uint8_t* pixels,
                           int32_t width, int32_t height);
int zar_is_text_image(zar_expert_handle* handle, bool* out);
int zar_get_symbols_count(zar_expert_handle* handle, uint64_t* out);
int zar_get_words_count(zar_expert_handle* handle, uint64_t* out);
int zar_get_lines_count(zar_expert_handle* handle, uint64_t* out);
int zar_get_line_words_count(zar_expert_handle* handle, uint64_t line, uint64_t* out);
int zar_get_word_symbols_count(zar_expert_handle* handle, uint64_t line, uint64_t word, uint64_t* out);
int zar_get_text_percent(zar_expert_handle* handle, uint32_t* out);
// A signature's data buffer passes to the caller, who releases it with VEXFree; data may stay null
// when there is no signature.
int zar_get_kind8_signature(zar_expert_handle* handle, zar_signature* slot);
int zar_get_kind9_signature(zar_expert_handle* handle, zar_signature* slot);
int zar_get_kind10_signature(zar_expert_handle* handle, zar_signature* slot);
int zar_get_kind11_signature(zar_expert_handle* handle, zar_signature* slot);
int zar_get_kind12_signature(zar_expert_handle* handle, zar_signature* slot);
int zar_get_kind13_signature(zar_expert_handle* handle, zar_signature* slot);
int zar_get_image_size(zar_expert_handle* handle, int32_t* width, int32_t* height);
const char* zar_error_name(int code);
const char* zar_get_version();
float zar_get_version_number();
