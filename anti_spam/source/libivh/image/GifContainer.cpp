/*
 * Decodes a GIF held in memory into 8-bit grey pictures, one for each successful Extract call. The
 * container is its own single frame: Extract reads records until it meets an image, draws it over
 * a canvas of colour indexes kept between calls, and converts the whole canvas to grey. Graphic
 * control records met on the way set how the next image is drawn and what is undone after it. The
 * decoder moves forward through the data, so frames come in file order and cannot be fetched
 * again.
 */
#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "GifRecords.h"
#include "ContainerFactory.h"

namespace gif {
namespace {

class ImageContainer : public IImageContainer, public IImageExtractor {
public:
    // The decoder is opened on the address of source_, so that member must stay in place while
    // gif_ is open. If opening fails, the exception leaves nothing to close.
    ImageContainer(const uint8_t* bytes, uint64_t length) : source_{bytes, length, 0} {
        int error = 0;
        gif_ = gifrecords::Open(&source_, &error);
        if (gif_ == nullptr)
            throw std::runtime_error("GIF: failed to open image (" + std::to_string(error) + ")");
        width_ = gif_->SWidth > 0 ? static_cast<uint32_t>(gif_->SWidth) : 0;
        height_ = gif_->SHeight > 0 ? static_cast<uint32_t>(gif_->SHeight) : 0;
    }
    ~ImageContainer() override { gifrecords::Close(gif_); }

    uint64_t GetFrameCount() const override { return 1; }
    // The index is ignored; an animation is read by calling Extract repeatedly.
    IImageExtractor* GetFrame(uint64_t) override { return this; }
    uint32_t GetWidth() const override { return width_; }
    uint32_t GetHeight() const override { return height_; }

    // The buffer must hold width * height bytes. False means the end of the images or an
    // unreadable record type; damage inside a record throws instead.
    bool Extract(uint8_t* buffer) override {
        if (gif_ == nullptr)
            return false;
        // The canvases are made here, not at creation: the screen size is the file's word, and a
        // frame refused for its size must cost nothing.
        if (canvas_.empty() && size_t{width_} * height_ != 0) {
            canvas_.assign(size_t{width_} * height_, static_cast<uint8_t>(gif_->SBackGroundColor));
            saved_.assign(canvas_.size(), 0);
            row_.assign(width_, 0);
        }
        for (;;) {
            GifRecordType type = UNDEFINED_RECORD_TYPE;
            if (DGifGetRecordType(gif_, &type) == GIF_ERROR)
                return false;
            if (type == EXTENSION_RECORD_TYPE) {
                gifrecords::GraphicControl control;
                switch (gifrecords::ReadExtension(gif_, &control)) {
                    case gifrecords::ExtensionResult::kGetFailed:
                        throw std::runtime_error("GIF: failed to get extension");
                    case gifrecords::ExtensionResult::kSkipFailed:
                        throw std::runtime_error("GIF: failed to skip extension");
                    case gifrecords::ExtensionResult::kOk:
                        break;
                }
                if (control.present && control.has_data) {
                    // Bits 2 to 4 are the disposal and bit 0 the transparency flag: packed 0x09
                    // gives disposal 2 with transparency on.
                    disposal_ = (control.packed >> 2) & 7;
                    transparent_ = (control.packed & 1) != 0;
                    transparent_index_ = transparent_ ? control.transparent_index : 0;
                }
            } else if (type == IMAGE_DESC_RECORD_TYPE) {
                DrawFrame(buffer);
                return true;
            } else if (type == TERMINATE_RECORD_TYPE) {
                return false;
            }
        }
    }

private:
    void DrawFrame(uint8_t* buffer) {
        if (DGifGetImageDesc(gif_) == GIF_ERROR)
            throw std::runtime_error("GIF: failed to get image description");
        // Must follow the call that fills gif_->Image and precede the drawing: the row buffer and
        // the canvas writes below rely on the frame lying inside the screen.
        if (!gifrecords::FrameInsideScreen(gif_))
            throw std::runtime_error("GIF: frame outside the logical screen");
        const GifImageDesc& frame = gif_->Image;
        // Taken before drawing, since disposal 3 needs the picture as it was without this frame.
        saved_ = canvas_;
        // In an interlaced image the rows are not stored top to bottom, so each is placed by the y
        // passed in, not by a running count.
        const bool read = gifrecords::ForEachRow(frame.Height, frame.Interlace, [&](int y) {
            if (frame.Width > 0 && DGifGetLine(gif_, row_.data(), frame.Width) == GIF_ERROR)
                return false;
            uint8_t* target = canvas_.data() + size_t(frame.Top + y) * width_ + frame.Left;
            for (int x = 0; x < frame.Width; ++x)
                if (!transparent_ || row_[x] != transparent_index_)
                    target[x] = row_[x];
            return true;
        });
        if (!read)
            throw std::runtime_error("GIF: failed to extract line");
        // The frame's own colour map goes before the global one, and it is applied to the whole
        // canvas, including pixels left by earlier frames.
        const ColorMapObject* map = frame.ColorMap != nullptr ? frame.ColorMap : gif_->SColorMap;
        if (map == nullptr)
            throw std::runtime_error("GIF: failed to get color map");
        for (size_t i = 0; i < canvas_.size(); ++i) {
            const uint8_t index = canvas_[i];
            if (index >= map->ColorCount) {
                buffer[i] = index;  // as the signature decoder does
                continue;
            }
            const GifColorType& c = map->Colors[index];
            // The weights add up to 256, so white stays 255 and the result fits a byte; pure red
            // gives 77 * 255 >> 8 = 76.
            buffer[i] = static_cast<uint8_t>((150 * c.Green + 77 * c.Red + 29 * c.Blue) >> 8);
        }
        // Done after the buffer is filled, so it affects the next frame and not this one. Disposal
        // 2 clears just the frame's rectangle, and 3 brings back the saved canvas.
        if (disposal_ == 2) {
            for (int y = 0; y < frame.Height; ++y)
                std::fill_n(canvas_.data() + size_t(frame.Top + y) * width_ + frame.Left, frame.Width,
                            static_cast<uint8_t>(gif_->SBackGroundColor));
        } else if (disposal_ == 3) {
            std::swap(canvas_, saved_);
        }
    }

    gifrecords::MemorySource source_;
    GifFileType* gif_ = nullptr;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    std::vector<uint8_t> canvas_;
    std::vector<uint8_t> saved_;
    std::vector<uint8_t> row_;
    // These three keep their values between calls until another graphic control with data replaces
    // them.
    int disposal_ = 0;
    bool transparent_ = false;
    uint8_t transparent_index_ = 0;
};

}  // namespace

std::shared_ptr<IImageContainerFactory> CreateImageContainerFactory() {
    return MakeContainerFactory<ImageContainer>();
}

}  // namespace gif
