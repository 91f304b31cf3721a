/*
 * Decodes a JPEG held in memory into one grey frame through libjpeg. The constructor reads just
 * the header, so callers can judge the size before Extract does the decoding, which it attempts at
 * most once. A fatal libjpeg error reaches OnError, which jumps back to the setjmp of the method
 * at work, and that method turns it into a std::runtime_error.
 */
#include <cstddef>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include <csetjmp>
#include <stdexcept>
#include <string>
#include <vector>

#include "ContainerFactory.h"

namespace jpg {
namespace {

// standard has to stay the first member: OnError receives a pointer to it and casts that to the
// whole ErrorManager.
struct ErrorManager {
    jpeg_error_mgr standard;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

class ImageContainer : public IImageContainer, public IImageExtractor {
public:
    ImageContainer(const uint8_t* bytes, uint64_t length) {
        // info_ points into error_ from here on, so the object must stay at its address.
        info_.err = jpeg_std_error(&error_.standard);
        error_.standard.error_exit = OnError;
        error_.standard.output_message = [](j_common_ptr) {};
        error_.message[0] = '\0';
        // A constructor that throws gets no destructor call, so the decompressor is released here.
        if (setjmp(error_.jump)) {
            jpeg_destroy_decompress(&info_);
            throw std::runtime_error(std::string("JPG: image decode error: ") + error_.message);
        }
        jpeg_create_decompress(&info_);
        created_ = true;
        jpeg_mem_src(&info_, bytes, static_cast<unsigned long>(length));
        jpeg_read_header(&info_, TRUE);
        // Decompression starts at the first Extract: for a progressive image it sizes whole-image
        // buffers from the header, which a frame refused for its size must not pay for.
    }
    ~ImageContainer() override {
        if (created_)
            jpeg_destroy_decompress(&info_);
    }

    uint64_t GetFrameCount() const override { return 1; }
    IImageExtractor* GetFrame(uint64_t) override { return this; }
    uint32_t GetWidth() const override { return info_.image_width; }
    uint32_t GetHeight() const override { return info_.image_height; }

    bool Extract(uint8_t* buffer) override {
        if (extracted_)
            return false;
        // Set before the decoding starts, so a failed attempt is not repeated.
        extracted_ = true;
        std::vector<uint8_t> row;
        // A new jump target is needed, as the constructor's became invalid when it returned. The
        // decompressor is left for the destructor to release.
        if (setjmp(error_.jump))
            throw std::runtime_error(std::string("JPG: image decode error: ") + error_.message);
        jpeg_start_decompress(&info_);
        const int components = info_.output_components;
        const J_COLOR_SPACE space = info_.out_color_space;
        if (!((space == JCS_GRAYSCALE && components == 1) || (space == JCS_RGB && components == 3) ||
              (space == JCS_CMYK && components == 4)))
            throw std::runtime_error("JPG: image decode error: unsupported out_color_space");
        const uint32_t width = info_.output_width;
        const uint32_t height = info_.output_height;
        // The caller sizes the buffer from GetWidth and GetHeight, so rows of another size would
        // not fit it.
        if (width != info_.image_width || height != info_.image_height)
            throw std::runtime_error("JPG: image decode error: unexpected output size");
        if (components > 1)
            row.resize(size_t{width} * components);
        const bool ycck = info_.jpeg_color_space == JCS_YCCK;
        while (info_.output_scanline < height) {
            // jpeg_read_scanlines advances output_scanline, which therefore names the row to fill.
            // Grey rows are decoded straight into the buffer, colour rows go through row.
            uint8_t* target = buffer + uint64_t{info_.output_scanline} * width;
            JSAMPROW line = components == 1 ? target : row.data();
            if (jpeg_read_scanlines(&info_, &line, 1) != 1)
                throw std::runtime_error("JPG: image decode error: no scanline");
            if (components == 3) {
                for (uint32_t x = 0; x < width; ++x) {
                    const uint8_t* p = &row[size_t{x} * 3];
                    // The weights add up to 256, so the shift by 8 divides by their sum: white
                    // stays 255 and pure red gives 77 * 255 >> 8 = 76.
                    target[x] = static_cast<uint8_t>((77 * p[0] + 150 * p[1] + 29 * p[2]) >> 8);
                }
            } else if (components == 4) {
                for (uint32_t x = 0; x < width; ++x) {
                    int c = row[size_t{x} * 4], m = row[size_t{x} * 4 + 1];
                    int y = row[size_t{x} * 4 + 2], k = row[size_t{x} * 4 + 3];
                    // Samples from a YCCK file are inverted first, so that 255 there counts as no
                    // ink. Each colour is then scaled by what black leaves: c = 0 and k = 0 give r
                    // = 255, while k = 255 gives 0.
                    if (ycck) {
                        c = 255 - c;
                        m = 255 - m;
                        y = 255 - y;
                        k = 255 - k;
                    }
                    const int r = (255 - k) * (255 - c) / 255;
                    const int g = (255 - k) * (255 - m) / 255;
                    const int b = (255 - k) * (255 - y) / 255;
                    target[x] = static_cast<uint8_t>((77 * r + 150 * g + 29 * b) >> 8);
                }
            }
        }
        jpeg_finish_decompress(&info_);
        return true;
    }

private:
    static void OnError(j_common_ptr info) {
        auto* error = reinterpret_cast<ErrorManager*>(info->err);
        error->standard.format_message(info, error->message);
        // libjpeg requires that error_exit does not return. Jumping also keeps C++ exceptions from
        // passing through its C frames.
        longjmp(error->jump, 1);
    }

    jpeg_decompress_struct info_{};
    ErrorManager error_{};
    bool created_ = false;
    bool extracted_ = false;
};

}  // namespace

std::shared_ptr<IImageContainerFactory> CreateImageContainerFactory() {
    return MakeContainerFactory<ImageContainer>();
}

}  // namespace jpg
