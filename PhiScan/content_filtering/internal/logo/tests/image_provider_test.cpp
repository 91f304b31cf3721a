/*
 * Decodes small drawn images and hand-built headers to pin down which libgd reader runs, what
 * pixels and colours come out, and how failures surface. Decode empties the shared letter log,
 * decodes through the counting readers and returns the image with the letters, so a test can tell
 * a decode by signature from a trial of several readers. Pixels are compared with libgd's own
 * memory decoders, using the default readers. The declared-size tests read headers only and need
 * no decodable image.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/logo/image_provider.h"
#include "logo_fixtures.h"

namespace {

using ap::logo::CreateImageProvider;
using logotest::Data;
using logotest::Rectangle;


struct Decoded {
    std::shared_ptr<ap::logo::ImageI> image;
    std::string calls;
};
Decoded Decode(const std::string& bytes) {
    // The log is one static string for the whole program, so letters from an earlier decode would
    // otherwise show up in this result.
    logotest::ReaderCalls().clear();
    auto image = CreateImageProvider(Data(bytes), logotest::kCountingReaders);
    return {image, logotest::ReaderCalls()};
}

TEST(ImageProvider, DecodesEachFormatWithTheReaderItsSignatureNames) {
    std::string exif = Rectangle("jpg");
    ASSERT_EQ(exif.substr(0, 4), std::string("\xFF\xD8\xFF\xE0", 4));
    // Turning the fourth byte from E0 into E1 makes the start that of an Exif file. The expected
    // "PJ" shows that the signature then names no reader: PNG is tried first and fails, JPEG
    // succeeds, and GIF is not reached.
    exif[3] = '\xE1';
    std::string gif87 = Rectangle("gif");
    gif87.replace(0, 6, "GIF87a");
    const struct {
        const char* name;
        std::string bytes;
        const char* calls;
    } cases[] = {
        {"png", Rectangle("png"), "P"},
        {"gif", Rectangle("gif"), "G"},
        {"gif87a", gif87, "G"},
        {"jfif", Rectangle("jpg"), "J"},
        {"exif", exif, "PJ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = Decode(c.bytes);
        ASSERT_TRUE(decoded.image);
        EXPECT_EQ(decoded.calls, c.calls);
        EXPECT_EQ(decoded.image->Width(), 100u);
        EXPECT_EQ(decoded.image->Height(), 80u);
        // Rows run from 0 to 79, so 80 is the first index past the end and must give null.
        EXPECT_EQ(decoded.image->Row(80), nullptr);
    }
}

TEST(ImageProvider, UndecodableDataGivesNoImage) {
    std::string damaged = Rectangle("png");
    // The PNG signature and IHDR chunk take the first 33 bytes and IEND the last 12, so both
    // survive. The file is still recognised as PNG, and the expected "P" shows that a failed
    // decode is not followed by the other readers.
    for (size_t i = 40; i < damaged.size() - 12; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
    const struct {
        const char* name;
        std::string bytes;
        const char* calls;
    } cases[] = {
        {"png with damaged data", damaged, "P"},
        {"five bytes", "GIF89", "PJG"},
        {"empty", "", "PJG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = Decode(c.bytes);
        EXPECT_FALSE(decoded.image);
        EXPECT_EQ(decoded.calls, c.calls);
    }
    // A GIF signature has six bytes, so five cannot settle the type, and all three readers were
    // tried above.
    auto five = logotest::MemoryImageData("GIF89");
    EXPECT_EQ(ap::logo::SniffImageType(five), ap::logo::kUnrecognised);
}

// libgd's own memory readers, for pixels read one by one.
gdImagePtr ReferenceDecode(const std::string& format, const std::string& bytes) {
    const int size = static_cast<int>(bytes.size());
    void* data = const_cast<char*>(bytes.data());
    if (format == "png") return gdImageCreateFromPngPtr(size, data);
    if (format == "gif") return gdImageCreateFromGifPtr(size, data);
    return gdImageCreateFromJpegPtr(size, data);
}

TEST(ImageProvider, RowsAndColoursAreLibgdsOwn) {
    for (const char* format : {"png", "gif", "jpg"}) {
        SCOPED_TRACE(format);
        const std::string& bytes = Rectangle(format);
        gdImagePtr reference = ReferenceDecode(format, bytes);
        ASSERT_TRUE(reference);
        const auto image = CreateImageProvider(Data(bytes));
        ASSERT_TRUE(image);
        // Counting mismatches gives one failure for a bad decode instead of up to 8000, one per
        // pixel.
        size_t differences = 0;
        for (uint32_t y = 0; y < image->Height(); ++y) {
            const int* row = image->Row(y);
            EXPECT_EQ(row, image->Row(y));  // built once
            for (uint32_t x = 0; x < image->Width(); ++x)
                differences += row[x] != gdImageGetPixel(reference, static_cast<int>(x), static_cast<int>(y));
        }
        EXPECT_EQ(differences, 0u);
        int32_t r, g, b;
        // Row 30, column 40 is the middle of the drawn rectangle, away from edges that JPEG
        // compression blurs.
        const int inside = image->Row(30)[40];
        image->Color(inside, r, g, b);
        if (gdImageTrueColor(reference)) {
            EXPECT_NEAR(r, 0x10, 4);
            EXPECT_NEAR(g, 0x20, 4);
            EXPECT_NEAR(b, 0x30, 4);
            // The top byte holds libgd's alpha and must not leak into the colour: 0x10, 0x20 and
            // 0x30 come out as 16, 32 and 48.
            image->Color(0x7F102030, r, g, b);
            EXPECT_EQ(std::vector<int32_t>({r, g, b}), std::vector<int32_t>({16, 32, 48}));
        } else {
            EXPECT_EQ(std::vector<int32_t>({r, g, b}),
                      std::vector<int32_t>({gdImageRed(reference, inside), gdImageGreen(reference, inside),
                                            gdImageBlue(reference, inside)}));
            // In a palette image the pixel is an index, so an exact 0x10 shows that it was looked
            // up and not split as packed RGB.
            EXPECT_EQ(r, 0x10);
        }
        gdImageDestroy(reference);
    }
}

// The byte source's own failure reaches the caller, not libgd's frames.
TEST(ImageProvider, AByteSourceFailurePassesOut) {
    struct Failing : logotest::MemoryImageData {
        using MemoryImageData::MemoryImageData;
        int32_t read(void* buffer, int32_t count) override {
            // With reads capped at 4 bytes, one large request cannot fetch the whole file before
            // the failure. Reads starting below offset 16 work, and the next one throws in the
            // middle of the PNG header.
            if (tell() >= 16) throw std::runtime_error("ImageLoadStream::read: failed to read from stream");
            return MemoryImageData::read(buffer, std::min(count, 4));
        }
    };
    EXPECT_THROW(
        {
            try {
                CreateImageProvider(std::make_shared<Failing>(Rectangle("png")));
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "ImageLoadStream::read: failed to read from stream");
                // Rethrown so that EXPECT_THROW still sees the exception after its text has been
                // checked.
                throw;
            }
        },
        std::runtime_error);
}

TEST(ImageProvider, DeclaredSizes) {
    // The junk case places FF 00, which is no marker, and an extra FF right before the frame
    // header's FF C0, which is mere fill. The marker walk has to pass both.
    const struct {
        const char* name;
        std::string bytes;
        uint32_t width, height;
    } cases[] = {
        {"png", logotest::PngHeader(30000, 20000), 30000, 20000},
        {"gif", logotest::GifHeader(30000, 20000), 30000, 20000},
        {"jpeg after exif", logotest::JpegHeader(30000, 20000), 30000, 20000},
        {"jpeg after junk", logotest::JpegHeader(30000, 20000, std::string("GIF\xFF\x00\xFF", 6)), 30000, 20000},
        {"drawn jpeg", Rectangle("jpg"), 100, 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logotest::MemoryImageData data(c.bytes);
        const auto size = ap::logo::DeclaredImageSize(data);
        ASSERT_TRUE(size);
        EXPECT_EQ(size->width, c.width);
        EXPECT_EQ(size->height, c.height);
        // The position must be back at the start, or a decode that follows would begin in
        // mid-file.
        EXPECT_EQ(data.tell(), 0);
    }
    // The first input announces an Exif segment of 65535 bytes and then ends, the second stops
    // inside the signature, and the third is empty.
    for (const std::string& bytes : {std::string("\xFF\xD8\xFF\xE1\xFF\xFF", 6), std::string("GIF8"), std::string()}) {
        logotest::MemoryImageData data(bytes);
        EXPECT_FALSE(ap::logo::DeclaredImageSize(data));
    }
}

}  // namespace
