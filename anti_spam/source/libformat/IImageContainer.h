#pragma once

// The image interfaces shared with the image library: a container hands out its frames, and each
// frame's extractor writes grey images (one byte a pixel, row after row) into the caller's buffer.

#include <cstdint>

#include "plugin/INonCopyable.h"

class IImageExtractor : public INonCopyable {
public:
    virtual uint32_t GetWidth() const = 0;
    virtual uint32_t GetHeight() const = 0;
    // Writes width x height bytes; false when there is no further image.
    virtual bool Extract(uint8_t* buffer) = 0;
};

class IImageContainer : public INonCopyable {
public:
    virtual uint64_t GetFrameCount() const = 0;
    // Owned by the container.
    virtual IImageExtractor* GetFrame(uint64_t index) = 0;
};
