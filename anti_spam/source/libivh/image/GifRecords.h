#pragma once

// The giflib record loop that the QR container and the signature decoder share: opening from
// memory, Graphic Control Extensions and the row order of interlaced frames. The two draw frames
// differently, so drawing stays with them.

#include <gif_lib.h>

#include <cstdint>

namespace gifrecords {

struct MemorySource {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    uint64_t position = 0;
};

// Reads through the source, which must outlive the file. Null with giflib's code on failure.
GifFileType* Open(MemorySource* source, int* error);
// Null is ignored; the pointer is cleared.
void Close(GifFileType*& gif);

struct GraphicControl {
    bool present = false;  // the extension was a Graphic Control Extension
    bool has_data = false;
    uint8_t packed = 0;
    uint16_t delay = 0;  // hundredths of a second
    uint8_t transparent_index = 0;
};

enum class ExtensionResult { kOk, kGetFailed, kSkipFailed };

// Reads one extension record with all its sub-blocks.
ExtensionResult ReadExtension(GifFileType* gif, GraphicControl* control);

// Calls row(y) for every row of a frame of the given height in the order giflib delivers them;
// stops at the first false and returns it.
template <typename RowFn>
bool ForEachRow(int height, bool interlaced, RowFn&& row) {
    if (!interlaced) {
        for (int y = 0; y < height; ++y)
            if (!row(y))
                return false;
        return true;
    }
    static constexpr int kStart[4] = {0, 4, 2, 1};
    static constexpr int kStep[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
        for (int y = kStart[pass]; y < height; y += kStep[pass])
            if (!row(y))
                return false;
    return true;
}

// The frame lies inside the logical screen: a crafted descriptor must not place rows past it.
inline bool FrameInsideScreen(const GifFileType* gif) {
    const GifImageDesc& d = gif->Image;
    return d.Left >= 0 && d.Top >= 0 && d.Width >= 0 && d.Height >= 0 &&
           int64_t{d.Left} + d.Width <= gif->SWidth && int64_t{d.Top} + d.Height <= gif->SHeight;
}

}  // namespace gifrecords
