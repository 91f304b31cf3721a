#pragma once

// What the outline code reads and hands on: the row-wise image, the byte source of an image,
// outline points and boxes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ap/error.h"

namespace ap::logo {

class Error : public ap::Error {
public:
    explicit Error(const std::string& message) : ap::Error(message) {}
};

template <typename Pixel>
class RowImageProviderI {
public:
    virtual uint32_t Width() = 0;
    virtual uint32_t Height() = 0;
    // Width() values that stay valid for the provider's life; null past the last row.
    virtual const Pixel* Row(uint32_t y) = 0;
    virtual void Color(Pixel value, int32_t& red, int32_t& green, int32_t& blue) = 0;
    virtual ~RowImageProviderI() = default;
};

// The bytes of one image of a mail.
class ImageDataProviderI {
public:
    virtual int32_t read(void* buffer, int32_t count) = 0;
    // From the start; true when it succeeded.
    virtual bool seek(int32_t offset) = 0;
    virtual int64_t tell() = 0;
    virtual ~ImageDataProviderI() = default;
};

using ImageI = RowImageProviderI<int>;

}  // namespace ap::logo

namespace logo::types {

template <typename T>
struct Point {
    T x;
    T y;
    bool operator==(const Point&) const = default;
};

// Inclusive bounds; width and height are max - min everywhere in the logo code.
struct Rect {
    uint32_t minx;
    uint32_t miny;
    uint32_t maxx;
    uint32_t maxy;
    bool operator==(const Rect&) const = default;
};

// Widens a box to take in one point, one bound per coordinate.
inline void Include(Rect& box, uint32_t x, uint32_t y) {
    if (x < box.minx)
        box.minx = x;
    else if (x > box.maxx)
        box.maxx = x;
    if (y < box.miny)
        box.miny = y;
    else if (y > box.maxy)
        box.maxy = y;
}

using OutlinePoint = Point<unsigned int>;
using Outline = std::vector<OutlinePoint>;
using OutlinePtr = std::shared_ptr<Outline>;

}  // namespace logo::types
