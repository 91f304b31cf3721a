#pragma once

// The fixed decoding buffers one caller reuses for all its images (about 7 MB), so that decoding,
// reduction, filtering and binarisation never allocate per image.

#include <cstdint>

#include "DIdavo/VEXAllocator.h"

inline constexpr uint32_t kMaxGreySide = 1500;
inline constexpr uint32_t kGreyBufferSize = kMaxGreySide * kMaxGreySide;
inline constexpr uint32_t kBitmapBufferSize = kGreyBufferSize / 8;
inline constexpr uint32_t kGifRowBufferSize = 48000;

struct IVHWorkBuffers {
    uint8_t* grey;
    uint8_t* filtered;
    uint8_t* bitmap;
    uint8_t* gif_row;
    uint8_t* gif_saved;  // made by the GIF decoder on first need
    // The fixed-point conversion tables: luminance of R, G and B, then the five chroma tables.
    int32_t* tables[8];
};

// Null when any buffer or table cannot be allocated; nothing is left allocated then.
IVHWorkBuffers* CreateWorkBuffers(const VEXAllocator* allocator);
// Null is ignored.
void DestroyWorkBuffers(const VEXAllocator* allocator, IVHWorkBuffers* buffers);

inline uint8_t Luminance(const IVHWorkBuffers& buffers, uint8_t r, uint8_t g, uint8_t b) {
    return static_cast<uint8_t>((buffers.tables[0][r] + buffers.tables[1][g] + buffers.tables[2][b]) >> 16);
}
