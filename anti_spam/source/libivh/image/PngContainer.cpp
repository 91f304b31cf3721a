/*
 * Decodes a PNG held in memory into one grey frame through libpng. The constructor reads the
 * header and sets up the conversions to 8-bit grey; Extract then decodes the pixels, at most once,
 * into the caller's buffer. Input comes through Read from the memory block, and errors go through
 * OnError, which stores the text and jumps back to the setjmp of the method at work.
 */
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "ContainerFactory.h"

namespace png {
namespace {

struct Source {
    const uint8_t* data;
    uint64_t size;
    uint64_t position;
};

class ImageContainer : public IImageContainer, public IImageExtractor {
public:
    ImageContainer(const uint8_t* bytes, uint64_t length) : source_{bytes, length, 0} {
        // libpng keeps this as its error pointer, and below as its read pointer, so the object
        // must stay at its address.
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, this, OnError, OnWarning);
        if (png_ == nullptr)
            throw std::runtime_error("PNG: create read struct failed");
        info_ = png_create_info_struct(png_);
        if (info_ == nullptr) {
            png_destroy_read_struct(&png_, nullptr, nullptr);
            throw std::runtime_error("PNG: create info struct failed");
        }
        png_set_read_fn(png_, this, Read);
        // The destructor does not run when the constructor throws, so the structs are released
        // here first.
        if (setjmp(png_jmpbuf(png_))) {
            Destroy();
            throw std::runtime_error("PNG: image decode error: " + message_);
        }
        png_read_info(png_, info_);
        width_ = png_get_image_width(png_, info_);
        height_ = png_get_image_height(png_, info_);
        png_set_strip_alpha(png_);
        png_set_palette_to_rgb(png_);
        png_set_rgb_to_gray(png_, 1, -1, -1);
        png_set_strip_16(png_);
        png_set_packing(png_);
        // Unpacking alone would leave a white 1-bit sample as 1; the expansion scales it to 255.
        if (png_get_bit_depth(png_, info_) < 8)
            png_set_expand_gray_1_2_4_to_8(png_);
        png_read_update_info(png_, info_);
        interlace_passes_ = png_set_interlace_handling(png_);
        // Extract places rows width_ bytes apart, so anything but one grey byte per pixel would
        // not fit the caller's buffer.
        if (png_get_color_type(png_, info_) != PNG_COLOR_TYPE_GRAY || png_get_bit_depth(png_, info_) != 8 ||
            png_get_rowbytes(png_, info_) != width_) {
            Destroy();
            throw std::runtime_error("PNG: unsupported format");
        }
    }
    ~ImageContainer() override { Destroy(); }

    uint64_t GetFrameCount() const override { return 1; }
    IImageExtractor* GetFrame(uint64_t) override { return this; }
    uint32_t GetWidth() const override { return width_; }
    uint32_t GetHeight() const override { return height_; }

    bool Extract(uint8_t* buffer) override {
        if (extracted_ || png_ == nullptr)
            return false;
        extracted_ = true;
        std::vector<png_bytep> rows(height_);
        for (uint32_t y = 0; y < height_; ++y)
            rows[y] = buffer + uint64_t{y} * width_;
        // The constructor's jump target ended with its return, so Extract sets its own. Destroy
        // leaves png_ null, which its destructor call then passes over.
        if (setjmp(png_jmpbuf(png_))) {
            Destroy();
            throw std::runtime_error("PNG: image decode error: " + message_);
        }
        png_read_image(png_, rows.data());
        // Reads on to the end of the file, so an error raised after the pixel data also makes
        // Extract throw.
        png_read_end(png_, nullptr);
        return true;
    }

private:
    static void OnError(png_structp png, png_const_charp message) {
        auto* self = static_cast<ImageContainer*>(png_get_error_ptr(png));
        // Kept in the object, because the message has to survive the jump.
        self->message_ = message != nullptr ? message : "";
        png_longjmp(png, 1);
    }
    static void OnWarning(png_structp, png_const_charp) {}
    static void Read(png_structp png, png_bytep out, size_t wanted) {
        auto* self = static_cast<ImageContainer*>(png_get_io_ptr(png));
        Source& s = self->source_;
        // position never exceeds size, so the subtraction cannot wrap. With size 100 and position
        // 90, a read of 8 succeeds and a further 8 exceeds the 2 bytes left; png_error then jumps
        // away before the copy.
        if (wanted > s.size - s.position)
            png_error(png, "trying to read outside memory buffer");
        std::memcpy(out, s.data + s.position, wanted);
        s.position += wanted;
    }
    void Destroy() {
        if (png_ != nullptr)
            png_destroy_read_struct(&png_, &info_, nullptr);
        png_ = nullptr;
        info_ = nullptr;
    }

    Source source_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    int interlace_passes_ = 1;
    bool extracted_ = false;
    std::string message_;
};

}  // namespace

std::shared_ptr<IImageContainerFactory> CreateImageContainerFactory() {
    return MakeContainerFactory<ImageContainer>();
}

}  // namespace png
