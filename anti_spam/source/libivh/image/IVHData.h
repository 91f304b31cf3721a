#pragma once

// The signatures and statistics one image yields, and the operations that make them.

#include <cstdint>

#include "DIdavo/VEXAllocator.h"
#include "IVHConfig.h"
#include "WorkBuffers.h"

class IImageContainer;

// One signature: its data is a separate block of the caller's allocator.
struct IVHSignatureEntry {
    uint8_t* data;
    uint64_t length;
    uint32_t kind;
    uint32_t frame_index;
};

enum : uint32_t { kImageTypeNone = 0, kImageTypeJpeg = 1, kImageTypePng = 2, kImageTypeGif = 3 };

struct IVHData {
    IVHSignatureEntry* entries;
    uint32_t capacity;
    uint32_t count;
    uint8_t corrupted;
    uint32_t frame_count;
    uint32_t processed_frames_count;
    uint32_t text_frame_count;
    uint32_t all_frames_symbols_count;
    uint32_t all_frames_words_count;
    uint32_t all_frames_lines_count;
    uint32_t best_frame_symbols_count;
    uint32_t best_frame_words_count;
    uint32_t best_frame_lines_count;
    uint32_t best_frame_text_percentage;
    uint32_t best_frame_width;
    uint32_t best_frame_height;
    uint32_t image_width;
    uint32_t image_height;
    uint32_t image_type;
};

// The library's own codes.
enum : int { kIVHInvalidArgument = -1, kIVHRecogniserFailed = -3, kIVHNoMemory = -4 };

// Signatures of image bytes held in memory. Null (and no code) without an out code; otherwise the
// code is 0 or negative, and a non-null result is the caller's to give to IVHDataDestroy.
IVHData* IVHDataCreate(const VEXAllocator* allocator, const uint8_t* bytes, uint64_t length, IVHWorkBuffers* buffers,
                       IVHConfig* config, int* code);
// QR scanning of a container's frames; nothing else is made from a container.
IVHData* IVHDataCreate(const VEXAllocator* allocator, IImageContainer* container, IVHWorkBuffers* buffers,
                       IVHConfig* config, int* code);
// Null is ignored.
void IVHDataDestroy(const VEXAllocator* allocator, IVHData* data);

// The formats the library makes signatures of; logs the others at info level.
bool IsSupportedFormat(const uint8_t* bytes, uint64_t length);
