/*
 * Feeds giflib from a block of memory and turns its extension records into plain fields. Open
 * attaches the source to the file, and giflib then calls ReadFromSource when it wants bytes, so
 * the read position lives in the source. ReadExtension expects that the record type just read was
 * an extension.
 */
#include "GifRecords.h"

#include <cstring>

namespace gifrecords {

namespace {

int ReadFromSource(GifFileType* gif, GifByteType* out, int wanted) {
    auto* source = static_cast<MemorySource*>(gif->UserData);
    if (source == nullptr || wanted <= 0 || source->position >= source->size)
        return 0;
    // The check above keeps position below size, so this can't wrap. With size 10, position 7 and
    // wanted 5, 3 bytes are copied and the next call returns 0.
    uint64_t n = source->size - source->position;
    if (n > static_cast<uint64_t>(wanted))
        n = static_cast<uint64_t>(wanted);
    std::memcpy(out, source->data + source->position, n);
    source->position += n;
    return static_cast<int>(n);
}

}  // namespace

GifFileType* Open(MemorySource* source, int* error) {
    *error = 0;
    return DGifOpen(source, ReadFromSource, error);
}

void Close(GifFileType*& gif) {
    if (gif == nullptr)
        return;
    int error = 0;
    DGifCloseFile(gif, &error);
    gif = nullptr;
}

ExtensionResult ReadExtension(GifFileType* gif, GraphicControl* control) {
    *control = GraphicControl{};
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR)
        return ExtensionResult::kGetFailed;
    if (code == GRAPHICS_EXT_FUNC_CODE) {
        control->present = true;
        // A block's first byte is its length; the extension's fields need four.
        if (block != nullptr && block[0] >= 4) {
            control->has_data = true;
            control->packed = block[1];
            control->delay = static_cast<uint16_t>(block[2] | (block[3] << 8));
            control->transparent_index = block[4];
        }
    }
    // Without draining the sub-blocks, the next record would be read from their middle.
    while (block != nullptr)
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR)
            return ExtensionResult::kSkipFailed;
    return ExtensionResult::kOk;
}

}  // namespace gifrecords
