/*
 * Runs PNG, JPEG and GIF files through the image containers and compares the grey frames, or the
 * error text, with what is expected. Fixtures are checked against ImageMagick, while special
 * inputs are built in memory or cut from fixtures. The helpers choose a factory by file extension
 * and pull frames until the extractor returns false or throws.
 */
#include <cstdio>
#include <cstring>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ImageContainers.h"
#include "image_test_support.h"

namespace {

using ivhtest::DataPath;
using ivhtest::ReadFixture;

// An extension other than png or jpg selects the GIF factory. A name without a dot is taken whole,
// since npos + 1 is 0.
std::shared_ptr<IImageContainerFactory> FactoryFor(const std::string& name) {
    const std::string ext = name.substr(name.rfind('.') + 1);
    return ext == "png" ? png::CreateImageContainerFactory()
           : ext == "jpg" ? jpg::CreateImageContainerFactory()
                          : gif::CreateImageContainerFactory();
}

// Every frame an extractor delivers, one after the other.
std::vector<std::vector<uint8_t>> ExtractAll(const std::vector<uint8_t>& bytes, const std::string& name,
                                             uint32_t* width = nullptr, uint32_t* height = nullptr) {
    std::shared_ptr<IImageContainer> container = FactoryFor(name)->Create(bytes.data(), bytes.size());
    EXPECT_EQ(container->GetFrameCount(), 1u);
    IImageExtractor* frame = container->GetFrame(0);
    if (width != nullptr) {
        *width = frame->GetWidth();
        *height = frame->GetHeight();
    }
    std::vector<std::vector<uint8_t>> frames;
    for (;;) {
        // Each frame gets a fresh buffer of one byte per pixel. The size_t operand widens the
        // product, which could overflow in 32 bits.
        std::vector<uint8_t> buffer(size_t{frame->GetWidth()} * frame->GetHeight());
        if (!frame->Extract(buffer.data()))
            return frames;
        frames.push_back(std::move(buffer));
    }
}

struct Case {
    const char* name;
    const char* reference;  // how ImageMagick's pixels are compared, "" for the size only
    size_t frames;
};

TEST(ImageContainers, FixturesGiveTheirGreyFrames) {
    const Case cases[] = {
        {"grey.png", "gray", 1},      {"palette.png", "", 1},        {"rgb16.png", "", 1},
        {"alpha.png", "", 1},         {"grey.jpg", "gray", 1},       {"rgb.jpg", "rgb", 1},
        {"single.gif", "rgb", 1},     {"interlaced.gif", "rgb", 1},  {"anim.gif", "rgb", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = ReadFixture(c.name);
        uint32_t width = 0, height = 0;
        const auto frames = ExtractAll(bytes, c.name, &width, &height);
        ASSERT_EQ(frames.size(), c.frames);
        const std::string reference = c.reference;
        if (reference.empty())
            continue;
        // Coalescing makes ImageMagick write each GIF frame as a full screen, so its output lines
        // up with the extracted frames joined end to end. The "gray" cases compare the samples
        // directly, without the RGB weights.
        std::vector<uint8_t> expected =
            reference == "gray" ? ivhtest::RunTool("convert " + DataPath(c.name) + " -depth 8 gray:-")
                                : ivhtest::MagickGrey(DataPath(c.name) + " -coalesce -background black -alpha remove");
        std::vector<uint8_t> got;
        for (const auto& f : frames)
            got.insert(got.end(), f.begin(), f.end());
        EXPECT_EQ(got, expected);
    }
}

// A 4-component JPEG of one colour, written with libjpeg in the colour space asked for.
std::vector<uint8_t> FlatFourComponentJpeg(J_COLOR_SPACE stored, uint8_t value) {
    jpeg_compress_struct info{};
    jpeg_error_mgr error{};
    // The standard handler's error_exit ends the process, so no failure path is needed below.
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = 16;
    info.image_height = 16;
    info.input_components = 4;
    // The input colour space must be known before jpeg_set_defaults, which reads it. The stored
    // colour space comes after that call, because the defaults would overwrite it.
    info.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&info);
    jpeg_set_colorspace(&info, stored);
    jpeg_set_quality(&info, 100, TRUE);
    jpeg_start_compress(&info, TRUE);
    std::vector<uint8_t> row(16 * 4, value);
    while (info.next_scanline < info.image_height) {
        JSAMPROW line = row.data();
        jpeg_write_scanlines(&info, &line, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    // libjpeg allocated the output with malloc and leaves it to the caller, so it is copied first
    // and then freed.
    std::vector<uint8_t> bytes(out, out + size);
    free(out);
    return bytes;
}

TEST(ImageContainers, FourComponentJpegsFollowTheirColourSpace) {
    const std::vector<uint8_t> cmyk = FlatFourComponentJpeg(JCS_CMYK, 255);
    const std::vector<uint8_t> ycck = FlatFourComponentJpeg(JCS_YCCK, 255);
    // The same four samples of 255 must come out black when stored as CMYK and white when stored
    // as YCCK, so a decoder that ignored the stored colour space would fail one of the two. The
    // tolerance of 1 leaves room for lossy coding.
    for (const auto& [bytes, grey] : {std::pair{cmyk, 0}, std::pair{ycck, 255}}) {
        const auto frames = ExtractAll(bytes, "x.jpg");
        ASSERT_EQ(frames.size(), 1u);
        for (uint8_t pixel : frames[0])
            ASSERT_NEAR(pixel, grey, 1);
    }
    EXPECT_EQ(ExtractAll(ReadFixture("cmyk.jpg"), "x.jpg").size(), 1u);
}

// The length at which the n-th image of a GIF is cut a few bytes into its pixel data.
size_t CutIntoFrame(const std::vector<uint8_t>& gif, int wanted) {
    // The signature and the logical screen descriptor take 13 bytes. Bit 7 of byte 10 announces a
    // global colour table of 3 << (n + 1) bytes, n being the low three bits: n = 0 gives 6 bytes
    // for two colours.
    size_t pos = 13;
    if (gif[10] & 0x80)
        pos += 3u << ((gif[10] & 7) + 1);
    int frames = 0;
    // Data sub-blocks are a length byte followed by that many bytes; a zero length ends the chain.
    const auto skip_blocks = [&] {
        while (gif[pos] != 0)
            pos += gif[pos] + 1u;
        ++pos;
    };
    while (pos < gif.size()) {
        // An extension has an introducer and a label before its sub-blocks.
        if (gif[pos] == 0x21) {
            pos += 2;
            skip_blocks();
        } else if (gif[pos] == 0x2C) {
            // The image descriptor is 10 bytes long with its flags last; a local colour table may
            // follow.
            const uint8_t flags = gif[pos + 9];
            pos += 10;
            if (flags & 0x80)
                pos += 3u << ((flags & 7) + 1);
            // Here pos is at the LZW code size, so the cut keeps that byte, the first sub-block's
            // length and one byte of data.
            if (++frames == wanted)
                return pos + 3;
            ++pos;
            skip_blocks();
        } else {
            break;
        }
    }
    throw std::runtime_error("frame not found");
}

// Gives the exception's text, "false on call N" when the frames run out early, or an empty string
// when every call succeeds. Exceptions not derived from std::runtime_error pass through and fail
// the test.
std::string ErrorOf(const std::vector<uint8_t>& bytes, const std::string& name, int extract_calls) {
    try {
        std::shared_ptr<IImageContainer> container = FactoryFor(name)->Create(bytes.data(), bytes.size());
        IImageExtractor* frame = container->GetFrame(0);
        std::vector<uint8_t> buffer(size_t{frame->GetWidth()} * frame->GetHeight());
        for (int i = 0; i < extract_calls; ++i)
            if (!frame->Extract(buffer.data()))
                return "false on call " + std::to_string(i + 1);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(ImageContainers, DecodingFailuresCarryTheirFormatsText) {
    std::vector<uint8_t> gif = ReadFixture("anim.gif");
    // The cut lies in the third image, so two extractions must succeed and the third must throw:
    // earlier frames stay usable although the file is damaged later on.
    gif.resize(CutIntoFrame(gif, 3));
    EXPECT_EQ(ErrorOf(gif, "x.gif", 2), "");
    EXPECT_EQ(ErrorOf(gif, "x.gif", 3), "GIF: failed to extract line");
    EXPECT_EQ(ErrorOf(std::vector<uint8_t>(40, 'x'), "x.gif", 1), "GIF: failed to open image (103)");
    std::vector<uint8_t> png = ReadFixture("grey.png");
    // The 8-byte signature and the 25-byte IHDR chunk make 33 bytes, so the size can be read but
    // the pixel data is gone.
    png.resize(33);
    EXPECT_EQ(ErrorOf(png, "x.png", 1), "PNG: image decode error: trying to read outside memory buffer");
    EXPECT_EQ(ErrorOf(std::vector<uint8_t>(40, 'x'), "x.jpg", 1).rfind("JPG: image decode error: ", 0), 0u);
}

TEST(ImageContainers, GifFramesOutsideTheScreenAreRefused) {
    EXPECT_EQ(ErrorOf(ivhtest::CraftedGif(40, 40, 0, 0, 200, 2), "x.gif", 1), "GIF: frame outside the logical screen");
    // The frame starts inside the screen but ends at 39 + 2 = 41, one past the side of 40.
    EXPECT_EQ(ErrorOf(ivhtest::CraftedGif(40, 40, 39, 39, 2, 2), "x.gif", 1), "GIF: frame outside the logical screen");
    // A huge screen costs nothing until a frame is asked for.
    const std::vector<uint8_t> huge = ivhtest::CraftedGif(65535, 65535, 0, 0, 1, 1);
    std::shared_ptr<IImageContainer> container = gif::CreateImageContainerFactory()->Create(huge.data(), huge.size());
    EXPECT_EQ(container->GetFrame(0)->GetWidth(), 65535u);
}

}  // namespace
