/*
 * Decodes GIF, PNG and JPEG data with libgd and hands out the pixels row by row.
 * CreateImageProvider sniffs the type, wraps the byte source in an ImageIoContext, runs the
 * matching reader or tries all three, and gives the image to a gd::AutoImg that frees it.
 * DeclaredImageSize reads only headers, so a caller can refuse an image before decoding. These
 * steps share one read position, so the sniffing and the size check both go back to 0 when done.
 */
#include "internal/logo/image_provider.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>

#include "ap/trace.h"

namespace ap::logo {

namespace {

// libgd is C: an exception of the byte source is held here and raised again once the reader has
// returned, so that it never unwinds through libgd's frames.
struct ImageIoContext {
    gdIOCtx io;
    std::shared_ptr<ImageDataProviderI> data;
    std::exception_ptr failure;

    // io.data points back at this object, so it must stay at its address while libgd uses the
    // context. The hooks not set here stay null.
    explicit ImageIoContext(std::shared_ptr<ImageDataProviderI> source) : io{}, data(std::move(source)) {
        io.getC = GetC;
        io.getBuf = GetBuf;
        io.seek = Seek;
        io.tell = Tell;
        io.data = this;
    }

    static ImageIoContext& Of(gdIOCtxPtr io) { return *static_cast<ImageIoContext*>(io->data); }

    static int GetBuf(gdIOCtxPtr io, void* buffer, int size) {
        auto& self = Of(io);
        // After the first exception the source is not called again, so the failure that is kept is
        // the first one.
        if (self.failure) return -1;
        try {
            return self.data->read(buffer, size);
        } catch (...) {
            self.failure = std::current_exception();
            return -1;
        }
    }
    static int GetC(gdIOCtxPtr io) {
        unsigned char byte = 0;
        // The byte is unsigned, so 0xFF returns 255 and cannot be mistaken for the -1 of an end or
        // a failure.
        return GetBuf(io, &byte, 1) == 1 ? byte : -1;
    }
    static int Seek(gdIOCtxPtr io, const int position) {
        auto& self = Of(io);
        if (self.failure) return 0;
        try {
            return self.data->seek(position) ? 1 : 0;
        } catch (...) {
            self.failure = std::current_exception();
            return 0;
        }
    }
    static long Tell(gdIOCtxPtr io) {
        auto& self = Of(io);
        if (self.failure) return -1;
        try {
            return static_cast<long>(self.data->tell());
        } catch (...) {
            self.failure = std::current_exception();
            return -1;
        }
    }
};

void TraceGdError(int, const char* format, va_list args) {
    if (!trace_channel().IsEnabled(Debug)) return;
    char text[512];
    // Cuts a longer message to 511 characters and always ends it with a zero, which strlen needs.
    std::vsnprintf(text, sizeof text, format, args);
    size_t length = std::strlen(text);
    while (length && (text[length - 1] == '\n' || text[length - 1] == '\r')) text[--length] = 0;
    TraceLine(Debug) << "libgd: " << text;
}

// A source may give fewer bytes than asked, so it reads on until count is reached; a smaller
// result means that a read gave 0 or less.
int32_t ReadUpTo(ImageDataProviderI& data, unsigned char* buffer, int32_t count) {
    int32_t total = 0;
    while (total < count) {
        const int32_t r = data.read(buffer + total, count - total);
        if (r <= 0) break;
        total += r;
    }
    return total;
}

uint32_t Big16(const unsigned char* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
uint32_t Big32(const unsigned char* p) { return Big16(p) << 16 | Big16(p + 2); }

// C4, C8 and CC lie in the range but are the Huffman table, a reserved marker and the arithmetic
// coding table, not frame headers.
bool IsFrameMarker(unsigned char m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

// Bytes of the byte source through a small window; a skip beyond the window is a seek.
class ByteCursor {
public:
    // The source must already stand at `position`; nothing seeks there.
    ByteCursor(ImageDataProviderI& data, int64_t position) : data_(data), position_(position) {}

    bool Next(unsigned char& byte) {
        if (offset_ == size_) {
            offset_ = size_ = 0;
            const int32_t r = data_.read(window_, sizeof window_);
            if (r <= 0) return false;
            size_ = static_cast<uint32_t>(r);
        }
        byte = window_[offset_++];
        ++position_;
        return true;
    }
    bool Skip(uint32_t count) {
        if (count <= size_ - offset_) {
            offset_ += count;
            position_ += count;
            return true;
        }
        // position_ counts the bytes handed out, while the source is ahead by what the window
        // holds, so the seek is absolute. From 20, a skip of 5000 goes to 5020, even if the first
        // window left the source at 4098.
        position_ += count;
        offset_ = size_ = 0;
        return position_ <= INT32_MAX && data_.seek(static_cast<int32_t>(position_));
    }

private:
    ImageDataProviderI& data_;
    int64_t position_;
    unsigned char window_[4096];
    uint32_t offset_ = 0;
    uint32_t size_ = 0;
};

// Finds the next marker as the JPEG library does: bytes before an FF are passed over, fill bytes
// skipped, and FF 00 is no marker.
bool NextMarker(ByteCursor& cursor, unsigned char& marker) {
    for (;;) {
        unsigned char c = 0;
        do {
            if (!cursor.Next(c)) return false;
        } while (c != 0xFF);
        do {
            if (!cursor.Next(c)) return false;
        } while (c == 0xFF);
        // A zero sends the search on to the next FF. The bytes 12 FF FF E0 give E0.
        if (c != 0) {
            marker = c;
            return true;
        }
    }
}

// Walks the segments up to the first frame header, which the decoder would size its image from.
std::optional<ImageSize> JpegFrameSize(ImageDataProviderI& data) {
    // Starts behind the two bytes FF D8, where the caller has put the source.
    ByteCursor cursor(data, 2);
    for (unsigned char m = 0; NextMarker(cursor, m);) {
        // These markers stand alone; reading a length after one would take bytes of the next
        // marker.
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) continue;
        // The image ends or its scan data begins with no frame header seen, so no size is known.
        if (m == 0xD9 || m == 0xDA) return std::nullopt;
        unsigned char header[7];
        for (int i = 0; i < 2; ++i)
            if (!cursor.Next(header[i])) return std::nullopt;
        const uint32_t length = Big16(header);
        // The length counts its own two bytes; a smaller one would wrap in the subtraction for
        // Skip.
        if (length < 2) return std::nullopt;
        if (IsFrameMarker(m)) {
            for (int i = 2; i < 7; ++i)
                if (!cursor.Next(header[i])) return std::nullopt;
            // After the length come one precision byte, the height and then the width: 00 11 08 01
            // 2C 01 90 is 400 wide and 300 high.
            return ImageSize{Big16(header + 5), Big16(header + 3)};
        }
        if (!cursor.Skip(length - 2)) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

const ImageReaders& GdReaders() {
    static const ImageReaders readers{gdImageCreateFromGifCtx, gdImageCreateFromPngCtx, gdImageCreateFromJpegCtx};
    return readers;
}

void InstallGdErrorTrace() {
    static std::once_flag once;
    std::call_once(once, [] { gdSetErrorMethod(TraceGdError); });
}

ImageType SniffImageType(ImageDataProviderI& data) {
    unsigned char head[11] = {};
    const int32_t n = data.read(head, sizeof head);
    // The decoder must start at the first byte again.
    data.seek(0);
    if (n < 6) return kUnrecognised;
    if (std::memcmp(head, "GIF89a", 6) == 0 || std::memcmp(head, "GIF87a", 6) == 0) return kGif;
    static const unsigned char png[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    if (n >= 8 && std::memcmp(head, png, 8) == 0) return kPng;
    static const unsigned char jfif[5] = {0x4A, 0x46, 0x49, 0x46, 0x00};
    // Bytes 4 and 5 are the segment length and are not compared. A JPEG that opens with another
    // segment, such as Exif, is left to DecodeAnyImage.
    if (n >= 11 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF && head[3] == 0xE0 &&
        std::memcmp(head + 6, jfif, 5) == 0)
        return kJpeg;
    return kUnrecognised;
}

gdImagePtr DecodeImage(gdIOCtxPtr context, ImageType type, const ImageReaders& readers) {
    switch (type) {
        case kGif: return readers.gif(context);
        case kPng: return readers.png(context);
        case kJpeg: return readers.jpeg(context);
        default: return DecodeAnyImage(context, readers);
    }
}

gdImagePtr DecodeAnyImage(gdIOCtxPtr context, const ImageReaders& readers) {
    // The context must be the io of an ImageIoContext, as its failure is looked at between the
    // readers.
    auto& io = ImageIoContext::Of(context);
    if (gdImagePtr image = readers.png(context)) return image;
    if (io.failure) return nullptr;
    // The reader that gave up has used bytes, so the next one needs a rewind.
    context->seek(context, 0);
    if (gdImagePtr image = readers.jpeg(context)) return image;
    if (io.failure) return nullptr;
    context->seek(context, 0);
    return readers.gif(context);
}

std::shared_ptr<ImageI> CreateImageProvider(std::shared_ptr<ImageDataProviderI> data, const ImageReaders& readers) {
    // Must come before the move below, which empties `data`.
    const ImageType type = SniffImageType(*data);
    gdImagePtr image = nullptr;
    {
        ImageIoContext io(std::move(data));
        image = DecodeImage(&io.io, type, readers);
        if (io.failure) {
            // A reader can return an image although a read failed; it has no owner yet, so it is
            // freed before the exception goes on.
            if (image) gdImageDestroy(image);
            std::rethrow_exception(io.failure);
        }
    }
    if (!image) return nullptr;
    return std::make_shared<gd::AutoImg>(image);
}

std::optional<ImageSize> DeclaredImageSize(ImageDataProviderI& data) {
    unsigned char head[24] = {};
    const int32_t n = ReadUpTo(data, head, sizeof head);
    std::optional<ImageSize> size;
    static const unsigned char png[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    // IHDR is the first chunk: after the 8 signature bytes come its length, its name at 12, the
    // width at 16 and the height at 20.
    if (n >= 24 && std::memcmp(head, png, 8) == 0 && std::memcmp(head + 12, "IHDR", 4) == 0) {
        size = ImageSize{Big32(head + 16), Big32(head + 20)};
    } else if (n >= 10 && std::memcmp(head, "GIF8", 4) == 0) {
        // GIF stores the low byte first: 2C 01 is 300.
        size = ImageSize{static_cast<uint32_t>(head[6] | head[7] << 8), static_cast<uint32_t>(head[8] | head[9] << 8)};
    } else if (n >= 2 && head[0] == 0xFF && head[1] == 0xD8) {
        // The read of the head went past the first segments, so the walk goes back to 2.
        if (data.seek(2)) size = JpegFrameSize(data);
    }
    data.seek(0);
    return size;
}

}  // namespace ap::logo

namespace gd {

ImgProvider::ImgProvider(gdImagePtr image) : image_(image), rows_(static_cast<size_t>(image->sy)) {}

// Copies a row on first use and keeps it, so the pointer stays valid as long as the provider. A
// row past the height gives null. In a palette image the values are indexes, to be passed to Color
// of the same image.
const int* ImgProvider::Row(uint32_t y) {
    if (y >= Height()) return nullptr;
    if (rows_[y]) return rows_[y].get();
    const uint32_t width = Width();
    auto row = std::make_unique<int[]>(width);
    if (image_->trueColor) {
        std::memcpy(row.get(), image_->tpixels[y], sizeof(int) * width);
    } else {
        const unsigned char* source = image_->pixels[y];
        for (uint32_t x = 0; x < width; ++x) row[x] = source[x];
    }
    rows_[y] = std::move(row);
    return rows_[y].get();
}

void ImgProvider::Color(int value, int32_t& red, int32_t& green, int32_t& blue) {
    // The bits above the lowest 24, where libgd keeps the alpha, are left out.
    if (image_->trueColor) {
        red = (value >> 16) & 0xFF;
        green = (value >> 8) & 0xFF;
        blue = value & 0xFF;
        return;
    }
    const int i = value & 0xFF;  // palette values are bytes
    red = image_->red[i];
    green = image_->green[i];
    blue = image_->blue[i];
}

}  // namespace gd
