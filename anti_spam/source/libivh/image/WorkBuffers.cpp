/*
 * Allocates and frees the set of image buffers and fills the colour conversion tables once, so
 * that converting a pixel takes lookups, additions and a shift. Creation gives a complete set or
 * null, and uses the destroy function to undo a partial one.
 */
#include "WorkBuffers.h"

IVHWorkBuffers* CreateWorkBuffers(const VEXAllocator* allocator) {
    if (allocator == nullptr)
        return nullptr;
    auto* buffers = static_cast<IVHWorkBuffers*>(VEXCalloc(allocator, sizeof(IVHWorkBuffers)));
    if (buffers == nullptr)
        return nullptr;
    buffers->grey = static_cast<uint8_t*>(VEXMalloc(allocator, kGreyBufferSize));
    buffers->filtered = static_cast<uint8_t*>(VEXMalloc(allocator, kGreyBufferSize));
    buffers->bitmap = static_cast<uint8_t*>(VEXMalloc(allocator, kBitmapBufferSize));
    buffers->gif_row = static_cast<uint8_t*>(VEXMalloc(allocator, kGifRowBufferSize));
    bool complete = buffers->grey && buffers->filtered && buffers->bitmap && buffers->gif_row;
    // After the first failure the remaining entries are set to null without another allocation.
    for (auto& table : buffers->tables) {
        table = complete ? static_cast<int32_t*>(VEXMalloc(allocator, 256 * sizeof(int32_t))) : nullptr;
        complete = complete && table != nullptr;
    }
    if (!complete) {
        DestroyWorkBuffers(allocator, buffers);
        return nullptr;
    }
    // Weights are scaled by 65536. White gives 65536 * 255 + 32768, which shifts down to 255; the
    // rounding half sits in table 2 alone, so it is added once. For equal r, g and b, tables 3 to
    // 5 and tables 5 to 7 each sum to 8421375, which shifts to 128.
    for (int32_t v = 0; v < 256; ++v) {
        buffers->tables[0][v] = 19595 * v;
        buffers->tables[1][v] = 38470 * v;
        buffers->tables[2][v] = 7471 * v + 32768;
        buffers->tables[3][v] = -11059 * v;
        buffers->tables[4][v] = -21709 * v;
        buffers->tables[5][v] = 32768 * v + 8421375;
        buffers->tables[6][v] = -27439 * v;
        buffers->tables[7][v] = -5329 * v;
    }
    return buffers;
}

void DestroyWorkBuffers(const VEXAllocator* allocator, IVHWorkBuffers* buffers) {
    if (allocator == nullptr || buffers == nullptr)
        return;
    VEXFree(allocator, buffers->grey);
    VEXFree(allocator, buffers->filtered);
    VEXFree(allocator, buffers->bitmap);
    VEXFree(allocator, buffers->gif_row);
    VEXFree(allocator, buffers->gif_saved);
    for (int32_t* table : buffers->tables)
        VEXFree(allocator, table);
    VEXFree(allocator, buffers);
}
