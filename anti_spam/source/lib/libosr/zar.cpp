/*
 * Wraps the Expert engine in plain functions that report failures as integer codes. Creation
 * builds a zeroed handle with an Expert; processing adds an image object, fills it with the
 * caller's pixels and has the Expert recognise it, after which the query functions read results
 * from that same Expert. Queries and recognition go through WithExpert, which checks pointers and
 * turns exceptions into codes. The allocator is not stored in the handle, so the one given to
 * create and process must also be given to destroy.
 */
#include "zar.h"

#include <exception>
#include <new>

#include "DIdavo/VexMemory.h"
#include "DIdavo/vex_log.h"
#include "ZarCodes.h"

using ZAR::Expert;
using ZAR::ImageFileGray;

namespace {

// Nothing the engine throws leaves the interface: short memory is 4, anything else 255.
template <class Call>
int WithExpert(zar_expert_handle* handle, const void* out, Call call) {
    if (handle == nullptr || handle->expert == nullptr || out == nullptr) {
        return ZAR::kZarInvalidData;
    }
    try {
        return call(*handle->expert);
    } catch (const VEXErrorException& e) {
        return e.code == VEX_ERROR_NO_MEMORY ? ZAR::kZarNoMemory : ZAR::kZarError;
    } catch (const std::bad_alloc&) {
        return ZAR::kZarNoMemory;
    } catch (...) {
        return ZAR::kZarError;
    }
}

}  // namespace

zar_expert_handle* zar_expert_create(const VEXAllocator* allocator) {
    // The zeroed memory matters: zar_expert_destroy and the first zar_process_gray_array both rely
    // on unset pointers being null.
    auto* handle = static_cast<zar_expert_handle*>(VEXCalloc(allocator, sizeof(zar_expert_handle)));
    if (handle == nullptr) {
        return nullptr;
    }
    try {
        handle->expert = vex::NewOrThrow<Expert>(allocator, allocator);
        return handle;
    } catch (const VEXErrorException& e) {
        vex_log_error("%hs. VEXErrorException:%hs(%d)", "zar_expert_create", e.what(), e.code);
    } catch (const std::exception& e) {
        vex_log_error("%hs. std exception:%hs", "zar_expert_create", e.what());
    }
    // Both catch blocks continue here. The expert pointer was never assigned and is still null, so
    // the handle itself is what gets released.
    zar_expert_destroy(allocator, handle);
    return nullptr;
}

void zar_expert_destroy(const VEXAllocator* allocator, zar_expert_handle* handle) {
    if (handle == nullptr) {
        return;
    }
    // Either pointer can be null: the expert after a failed create, the image when nothing was
    // processed.
    vex::Delete(allocator, handle->expert);
    vex::Delete(allocator, handle->image);
    VEXFree(allocator, handle);
}

// Returns nothing, so a missing handle or config is passed over silently and the expert keeps the
// parameters it had.
void zar_set_params(zar_expert_handle* handle, const IVHConfig* config) {
    if (handle != nullptr && handle->expert != nullptr && config != nullptr) {
        handle->expert->SetParams(*config);
    }
}

int zar_process_gray_array(const VEXAllocator* allocator, zar_expert_handle* handle, const uint8_t* pixels,
                           int32_t width, int32_t height) {
    if (handle == nullptr || handle->expert == nullptr) {
        return ZAR::kZarInvalidData;
    }
    // Sizes outside 16 bits would be cut to something that no longer matches the pixels.
    if (width <= 0 || height <= 0) {
        return ZAR::kZarTooSmall;
    }
    if (width > INT16_MAX || height > INT16_MAX) {
        return ZAR::kZarTooLarge;
    }
    // The image is created on first use and kept in the handle until destroy. A later call fills
    // the same object again instead of allocating another.
    if (handle->image == nullptr) {
        try {
            handle->image = vex::NewOrThrow<ImageFileGray>(allocator, allocator);
        } catch (const VEXErrorException& e) {
            vex_log_error("%hs. VEXErrorException:%hs(%d)", "zar_process_gray_array", e.what(), e.code);
            return ZAR::kZarNoMemory;
        }
    }
    ImageFileGray* image = handle->image;
    // The size is set before the pixels, because SetPixels receives only a pointer and has no
    // other source for the dimensions. A nonzero code from either step ends the call before
    // recognition.
    if (const int code = image->SetSize(static_cast<int16_t>(width), static_cast<int16_t>(height)); code != 0) {
        return code;
    }
    if (const int code = image->SetPixels(pixels); code != 0) {
        return code;
    }
    // The image stands in for the output pointer that WithExpert wants to be non-null; it has been
    // created by this point.
    return WithExpert(handle, image, [image](Expert& e) { return e.Recognize(image); });
}


int zar_is_text_image(zar_expert_handle* handle, bool* out) {
    return WithExpert(handle, out, [&](Expert& e) { return e.IsTextImage(out); });
}
int zar_get_symbols_count(zar_expert_handle* handle, uint64_t* out) {
    return WithExpert(handle, out, [&](Expert& e) { return e.GetSymbolsCount(out); });
}
int zar_get_words_count(zar_expert_handle* handle, uint64_t* out) {
    return WithExpert(handle, out, [&](Expert& e) { return e.GetWordsCount(out); });
}
int zar_get_lines_count(zar_expert_handle* handle, uint64_t* out) {
    return WithExpert(handle, out, [&](Expert& e) { return e.GetLinesCount(out); });
}
int zar_get_line_words_count(zar_expert_handle* handle, uint64_t line, uint64_t* out) {
    return WithExpert(handle, out, [&](Expert& e) { return e.GetLineWordsCount(line, out); });
}
int zar_get_word_symbols_count(zar_expert_handle* handle, uint64_t line, uint64_t word, uint64_t* out) {
    return WithExpert(handle, out, [&](Expert& e) { return e.GetWordSymbolsCount(line, word, out); });
}
int zar_get_text_percent(zar_expert_handle* handle, uint32_t* out) {
    return WithExpert(handle, out, [&](Expert& e) { return e.GetTextPercent(out); });
}
// Kinds 8 and 11 share one builder and differ only in the number passed to it, so a change in
// MakeWindowSignature affects both.
int zar_get_kind8_signature(zar_expert_handle* handle, zar_signature* slot) {
    return WithExpert(handle, slot, [&](Expert& e) { return e.MakeWindowSignature(8, slot); });
}
int zar_get_kind9_signature(zar_expert_handle* handle, zar_signature* slot) {
    return WithExpert(handle, slot, [&](Expert& e) { return e.MakeGroupSignature(slot); });
}
// One character per word after a short prefix; the banner test expects "aa10" followed by 16
// digits for 16 words.
int zar_get_kind10_signature(zar_expert_handle* handle, zar_signature* slot) {
    return WithExpert(handle, slot, [&](Expert& e) { return e.MakeWordLengthText(slot); });
}
int zar_get_kind11_signature(zar_expert_handle* handle, zar_signature* slot) {
    return WithExpert(handle, slot, [&](Expert& e) { return e.MakeWindowSignature(11, slot); });
}
int zar_get_kind12_signature(zar_expert_handle* handle, zar_signature* slot) {
    return WithExpert(handle, slot, [&](Expert& e) { return e.MakeShapeSequence(slot); });
}
int zar_get_kind13_signature(zar_expert_handle* handle, zar_signature* slot) {
    return WithExpert(handle, slot, [&](Expert& e) { return e.MakeShapeSequenceWithCentres(slot); });
}
int zar_get_image_size(zar_expert_handle* handle, int32_t* width, int32_t* height) {
    // WithExpert checks only the width pointer, so the height has to be checked before it.
    if (height == nullptr) {
        return ZAR::kZarInvalidData;
    }
    return WithExpert(handle, width, [&](Expert& e) { return e.GetImageSize(width, height); });
}

const char* zar_error_name(int code) {
    static const char* const kNames[] = {"no errors",      "invalid argument",
                                         "invalid data",   "internal error",
                                         "memory full",    "rejection",
                                         "image too small", "image too large",
                                         "file error",     "image file too large",
                                         "image format error", "wrong frame index (of animated image)"};
    // The bound must follow the length of the table. Code 4 gives "memory full", while 255, the
    // code for unexpected exceptions, lies outside and gives "error".
    return code >= 0 && code < 12 ? kNames[code] : "error";
}

const char* zar_get_version() { return "5.0"; }

float zar_get_version_number() { return 5.0f; }
