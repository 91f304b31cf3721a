/*
 * Tests the PDF code from whole documents down to single decoders. Fixture files go through
 * OpenPdfFeatures, and the images and links found are compared with rasters and lists stored
 * beside them. The decoder tests instead build factories over short byte strings, so that each
 * row, error message and limit can be worked out by hand. Log captures are set up before the
 * action under test, because several refusals show only as a null result and a log line.
 */
#include <gtest/gtest.h>

#include <qpdf/Buffer.hh>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "DataProviders.h"
#include "Extractor.h"
#include "ImageContainer.h"
#include "PdfFeatures.h"
#include "VexQPDFLogAdapter.h"
#include "format_limits.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/paths.h"

namespace {

std::string Fixture(const std::string& name) {
    std::ifstream in(vextest::FixturePath(name), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The document must outlive its features, so the test keeps the bytes.
struct Document {
    // The bytes are declared before the features, so they are filled first and destroyed last, as
    // the parsed document keeps reading from them.
    explicit Document(const std::string& name) : bytes(Fixture(name)) {
        features = pdf::OpenPdfFeatures(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    std::string bytes;
    std::unique_ptr<Features::IPdfFeatures> features;
};

// A raster holds one grey byte per pixel. The width is widened to size_t before multiplying, so
// the product is not computed in 32 bits.
std::string ExtractFrame(IImageContainer& images, uint64_t index) {
    IImageExtractor* frame = images.GetFrame(index);
    std::string raster(static_cast<size_t>(frame->GetWidth()) * frame->GetHeight(), '\0');
    EXPECT_TRUE(frame->Extract(reinterpret_cast<uint8_t*>(raster.data())));
    return raster;
}

// Gives the message thrown while extracting the single frame, or an empty string when nothing was
// thrown. The frame count is checked with EXPECT and a plain return, since ASSERT macros cannot be
// used in a function that returns a value.
std::string ExtractionError(const std::string& name) {
    Document doc(name);
    auto images = doc.features->GetImages();
    EXPECT_EQ(images->GetFrameCount(), 1u);
    if (images->GetFrameCount() != 1) return "";
    IImageExtractor* frame = images->GetFrame(0);
    std::vector<uint8_t> raster(static_cast<size_t>(frame->GetWidth()) * frame->GetHeight());
    try {
        frame->Extract(raster.data());
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(PdfImages, DecodeToTheirSourceRasters) {
    // Each name stands for a pair of fixtures, the PDF and a .gray file with the expected raster,
    // which must match byte for byte.
    for (const char* name : {"png_predictor", "tiff_predictor", "ascii85_flate"}) {
        SCOPED_TRACE(name);
        Document doc(std::string(name) + ".pdf");
        auto images = doc.features->GetImages();
        ASSERT_EQ(images->GetFrameCount(), 1u);
        EXPECT_EQ(ExtractFrame(*images, 0), Fixture(std::string(name) + ".gray"));
        uint8_t scratch[1024];
        EXPECT_FALSE(images->GetFrame(0)->Extract(scratch));  // decoded once only
    }
}

TEST(PdfImages, JpegIsCloseToAnIndependentDecoder) {
    Document doc("img2pdf_jpeg.pdf");
    auto images = doc.features->GetImages();
    ASSERT_EQ(images->GetFrameCount(), 1u);
    EXPECT_EQ(images->GetFrame(0)->GetWidth(), 24u);
    EXPECT_EQ(images->GetFrame(0)->GetHeight(), 16u);
    const std::string ours = ExtractFrame(*images, 0);
    const std::string oracle = Fixture("photo.gray");
    ASSERT_EQ(ours.size(), oracle.size());
    for (size_t i = 0; i < ours.size(); ++i) {
        // JPEG decoders may round differently, so two grey levels of difference are allowed. The
        // casts matter where char is signed: 127 and 128 would otherwise compare as 127 and -128.
        EXPECT_NEAR(static_cast<uint8_t>(ours[i]), static_cast<uint8_t>(oracle[i]), 2) << "at " << i;
    }
}

// In both fixtures the image is still listed as a frame, and the failure appears only when its
// pixels are extracted.
TEST(PdfImages, DecodingErrors) {
    EXPECT_EQ(ExtractionError("jpeg_dimensions.pdf"), "Error extracting JPEG: Incorrect image dimensions");
    EXPECT_EQ(ExtractionError("truncated_zlib.pdf"), "Error reading zlib stream: premature end of input");
}

// The refused predictor parameters are logged first by their own check, then the image is dropped
// with a line naming its filter. Both are expected in a capture at debug level.
TEST(PdfImages, UndecodableImagesAreLeftOutWithTheirReason) {
    vextest::LogCapture log(VEX_LOG_DEBUG);
    Document doc("predictor_combination.pdf");
    EXPECT_EQ(doc.features->GetImages()->GetFrameCount(), 0u);
    EXPECT_TRUE(log.Contains(
        "pdf_image: Unsupported combination of /Colors (3) and /BitsPerComponent (4) in /DecodeParms"));
    EXPECT_TRUE(log.Contains("pdf_image: Unsupported Filter: FlateDecode"));
}

TEST(PdfImages, CountsAndSharing) {
    Document many("many_images.pdf");
    auto images = many.features->GetImages();
    // The count stops at kMaxPdfImages, so valid indexes end one below it and the limit itself is
    // the first index that must throw.
    EXPECT_EQ(images->GetFrameCount(), kMaxPdfImages);
    EXPECT_EQ(many.features->GetImages(), images);  // one container per document
    EXPECT_THROW(images->GetFrame(kMaxPdfImages), std::out_of_range);
    Document shared("shared_image.pdf");
    EXPECT_EQ(shared.features->GetImages()->GetFrameCount(), 1u);
}

TEST(PdfImages, HugeDeclaredSizesAreReportedNotAllocated) {
    Document doc("huge_dimensions.pdf");
    auto images = doc.features->GetImages();
    ASSERT_EQ(images->GetFrameCount(), 1u);
    // Both sides are 4294967295, the largest 32-bit value, so a raster would need about 1.8e19
    // bytes. The test reads the dimensions and never extracts.
    EXPECT_EQ(images->GetFrame(0)->GetWidth(), 4294967295u);
    EXPECT_EQ(images->GetFrame(0)->GetHeight(), 4294967295u);
    doc.features.reset();
    EXPECT_EQ(images->GetFrameCount(), 1u);  // the caller may keep the images
}

TEST(PdfLinks, MatchWhatQpdfReports) {
    Document doc("links.pdf");
    std::vector<std::string> expected;
    std::istringstream oracle(Fixture("links.uris.txt"));
    for (std::string line; std::getline(oracle, line);) expected.push_back(line);
    const Features::UrlList& urls = doc.features->GetUrls();
    EXPECT_EQ(urls, expected);
    // Comparing addresses shows that the second call returns the stored list instead of collecting
    // the links again.
    EXPECT_EQ(&doc.features->GetUrls(), &urls);
    Document none("png_predictor.pdf");
    EXPECT_TRUE(none.features->GetUrls().empty());
}

TEST(PdfOpening, FailuresAndRepairs) {
    const std::string text = "not a pdf at all";
    try {
        pdf::OpenPdfFeatures(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test; the rest of the message comes from the library.
        EXPECT_EQ(std::string(e.what()).rfind("Error opening PDF file: ", 0), 0u) << e.what();
    }
    // The capture must exist before the document is opened, or warnings raised while the file is
    // being repaired would be missed.
    vextest::LogCapture log(VEX_LOG_INFO);
    Document repaired("repairable.pdf");
    EXPECT_EQ(repaired.features->GetImages()->GetFrameCount(), 1u);
    bool warned = false;
    for (const std::string& line : log.texts()) warned |= line.rfind("pdf_parser: ", 0) == 0;
    EXPECT_TRUE(warned);
}

// Runs several documents through separate extractors that share one holder. The features of a PDF
// that opens replace the previous ones, while a damaged PDF leaves the holder as it was.
TEST(PdfExtractor, KeepsTheFeaturesInTheHolder) {
    vextest::CountingAllocator allocator;
    AllocatedObject<Features::IFormatFeaturesFactory> factory = CreateFormatFeaturesFactory(allocator.get());
    FeaturesHolder holder{factory.get(), allocator.get()};
    // A new extractor is made and destroyed for each document, so only the holder carries anything
    // from one run to the next. Format 64 is expected every time, even for a PDF that cannot be
    // opened.
    auto run = [&](const std::string& bytes) {
        TExtractor* e = TExtractor::Create(allocator.get(), nullptr, 0, TE_FORMAT_PDF, nullptr, &holder);
        const int16_t r = e->Process(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        EXPECT_EQ(e->GetFormat(), 64);
        TExtractor::ProcessAndDestroy(e, nullptr, 0);
        return r;
    };
    // These strings live until the end of the test because the features left in the holder refer
    // to their bytes after the extractor is gone.
    const std::string links = Fixture("links.pdf"), images = Fixture("shared_image.pdf");
    const std::string damaged = Fixture("damaged.pdf");
    EXPECT_EQ(run(links), 0);
    Features::IPdfFeatures* first = holder.pdf;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(run(damaged), 0);
    // The damaged file is still processed with result 0, but the features of the links document
    // stay in place.
    EXPECT_EQ(holder.pdf, first);
    EXPECT_EQ(run(images), 0);
    ASSERT_NE(holder.pdf, first);
    EXPECT_EQ(holder.pdf->GetImages()->GetFrameCount(), 1u);
    // Five bytes are enough to be taken for a PDF, while the four bytes "%PDF" below are not and
    // give TE_NOTHING.
    EXPECT_EQ(run("%PDF-"), 0);
    TExtractor* e = TExtractor::Create(allocator.get(), nullptr, 0, TE_FORMAT_PDF, nullptr, &holder);
    EXPECT_EQ(e->Process(reinterpret_cast<const uint8_t*>("%PDF"), 4), TE_NOTHING);
    TExtractor::ProcessAndDestroy(e, nullptr, 0);
    // The test releases what the holder has been given: the PDF features with plain delete, the
    // HTML features through the allocator recorded beside them.
    delete holder.pdf;
    AllocatedObject<Features::IHtmlFeatures>::Destroy(holder.html, holder.html_allocator);
}

TEST(PdfLog, WholeLinesReachTheLog) {
    vextest::LogCapture log(VEX_LOG_INFO);
    pdf::VexQPDFLogAdapter adapter;
    adapter.write(reinterpret_cast<const unsigned char*>("abc"), 3);
    adapter.write(reinterpret_cast<const unsigned char*>("def\n"), 4);
    // The newline in the middle does not split the message, so "x\ny" waits until finish. The
    // second finish and the lone newline find nothing to log and add no line.
    adapter.write(reinterpret_cast<const unsigned char*>("x\ny"), 3);
    adapter.finish();
    adapter.finish();
    adapter.write(reinterpret_cast<const unsigned char*>("\n"), 1);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"pdf_parser: abcdef", "pdf_parser: x\ny"}));
}

// Decoders over bytes held in memory.
std::unique_ptr<pdf::IDataProviderFactory> Root(const std::string& bytes) {
    auto buffer = std::make_shared<Buffer>(bytes.size());
    // An empty buffer may have no storage, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (!bytes.empty()) std::memcpy(buffer->getBuffer(), bytes.data(), bytes.size());
    return pdf::MakeRootFactory(buffer);
}

std::string ReadAll(pdf::IDataProviderFactory& factory) {
    auto source = factory.Create();
    std::string out;
    // Seven bytes is deliberately awkward for decoders that work in groups of four or in rows:
    // "Hello World!" is 12 bytes and cannot arrive in one read.
    uint8_t chunk[7];
    for (int32_t n; (n = source->Read(chunk, sizeof chunk)) > 0;) out.append(reinterpret_cast<char*>(chunk), n);
    return out;
}

TEST(PdfDecoders, Ascii85) {
    struct Case {
        std::string in, out, error;
    };
    // Five digits make four bytes, and "z" is short for four zeros but only between groups. A
    // final group of n digits gives n-1 bytes, so "!!" gives one and "!" none. Digits run from "!"
    // to "u", which puts "v" out of range. Blanks are skipped, the end marker is optional and
    // whatever follows it is ignored.
    const Case cases[] = {
        {"!!!!!", std::string(4, '\0'), ""},
        {"z", std::string(4, '\0'), ""},
        {"!!z", "", "Error reading Ascii85 stream: unexpected 'z'"},
        {"~x", "", "Error reading Ascii85 stream: broken end-of-data sequence"},
        {"!!~>", std::string(1, '\0'), ""},
        {"!~>", "", ""},
        {"87cURD]i,\"Ebo80~>tail", "Hello World!", ""},
        {"87cU RD]i\n,\"Ebo80", "Hello World!", ""},
        {"87cURvw", "", "Error reading Ascii85 stream: character out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        auto factory = pdf::MakeAscii85Factory(Root(c.in));
        if (c.error.empty()) {
            EXPECT_EQ(ReadAll(*factory), c.out);
        } else {
            try {
                ReadAll(*factory);
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), c.error);
            }
        }
    }
}

TEST(PdfDecoders, PredictorParametersAreChecked) {
    struct Case {
        pdf::PredictorParams params;
        const char* message;
    };
    // Parameters are given as colours, columns, bits and predictor. The second case also has an
    // unsupported pair of colours and bits, yet only the columns are reported, so that check has
    // to come first.
    const Case cases[] = {
        {{1, 0, 8, 12}, "pdf_image: Unsupported /Columns (0) in /DecodeParms"},
        {{3, 0, 4, 12}, "pdf_image: Unsupported /Columns (0) in /DecodeParms"},
        {{1, 4, 16, 2}, "pdf_image: Unsupported /BitsPerComponent (16) in /DecodeParms"},
        {{2, 4, 8, 10}, "pdf_image: Unsupported /Colors (2) in /DecodeParms"},
        {{1, 4, 8, 0}, "pdf_image: Unsupported /Predictor (0) in /DecodeParms"},
        {{1, 4, 8, 3}, "pdf_image: Unsupported /Predictor (3) in /DecodeParms"},
    };
    for (const Case& c : cases) {
        vextest::LogCapture log(VEX_LOG_DEBUG);
        EXPECT_EQ(pdf::ApplyPredictor(Root(""), c.params, 1000), nullptr);
        EXPECT_EQ(log.texts(), std::vector<std::string>{c.message});
    }
    // Predictor 1 means no prediction and is accepted.
    EXPECT_NE(pdf::ApplyPredictor(Root(""), {1, 1, 8, 1}, 1000), nullptr);
}

TEST(PdfDecoders, PredictorRows) {
    // PNG type 5 is not a filter type.
    auto png = pdf::ApplyPredictor(Root(std::string("\x05\x01\x02", 3)), {1, 2, 8, 15}, 100);
    // The row is three bytes, a filter type and two samples, so the 5 is read as the type. The
    // error comes while reading, not when the factory is made.
    EXPECT_THROW(ReadAll(*png), std::runtime_error);
    // TIFF over 8-bit RGB adds each byte to the one three to its left.
    auto tiff = pdf::ApplyPredictor(Root(std::string("\x10\x20\x30\x01\x02\x03", 6)), {3, 2, 8, 2}, 100);
    // The first pixel has no left neighbour and stays as it is. The second becomes 10+01=11,
    // 20+02=22 and 30+03=33 in hexadecimal.
    EXPECT_EQ(ReadAll(*tiff), std::string("\x10\x20\x30\x11\x22\x33", 6));
    // TIFF over 4-bit grey samples, packed two a byte.
    auto packed = pdf::ApplyPredictor(Root(std::string("\x11\x1F", 2)), {1, 4, 4, 2}, 100);
    // The samples are 1, 1, 1 and 15. Running sums give 1, 2, 3 and 18, and 18 wraps to 2 in four
    // bits, hence 12 32.
    EXPECT_EQ(ReadAll(*packed), std::string("\x12\x32", 2));
    // A row longer than the whole image is refused before anything is allocated for it.
    auto huge = pdf::ApplyPredictor(Root("x"), {1, 4294967295u, 8, 15}, 100);
    // The row would take 4294967295 bytes against a limit of 100. ApplyPredictor still returns a
    // factory, and the refusal comes from Create.
    EXPECT_THROW(huge->Create(), std::runtime_error);
    // A row cut short.
    auto cut = pdf::ApplyPredictor(Root(std::string("\x00\x01", 2)), {1, 4, 8, 15}, 100);
    // A full row needs five bytes, the type and four samples, but only two are there.
    EXPECT_THROW(ReadAll(*cut), std::runtime_error);
}

TEST(PdfDecoders, ZlibErrorsAndTrailingBytes) {
    // The length is passed explicitly because the stream contains a zero byte, which would end an
    // ordinary literal early.
    const std::string hello("\x78\x9c\xcb\x48\xcd\xc9\xc9\x07\x00\x06\x2c\x02\x15", 13);
    EXPECT_EQ(ReadAll(*pdf::MakeZlibFactory(Root(hello + "trailing"))), "hello");
    try {
        ReadAll(*pdf::MakeZlibFactory(Root("not zlib data")));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Error reading zlib stream: ", 0), 0u);
    }
}

TEST(PdfConverters, GreyValues) {
    // Converts one row to grey and also checks the packed row size, which is rounded up to whole
    // bytes: three 1-bit pixels take one byte and three 4-bit pixels take two.
    auto convert = [](pdf::ColorSpaceKind cs, uint32_t bits, const std::string& row, uint64_t width) {
        pdf::ImageRecord record;
        record.color_space = cs;
        record.bits = bits;
        auto converter = pdf::CreateColorConverter(record);
        EXPECT_EQ(converter->GetRowSize(width), row.size());
        std::string out(width, '\0');
        converter->ConvertRow(reinterpret_cast<const uint8_t*>(row.data()), reinterpret_cast<uint8_t*>(out.data()),
                              width);
        return out;
    };
    EXPECT_EQ(convert(pdf::kDeviceRGB, 8, "\xFF\xFF\xFF", 1), "\xFF");
    EXPECT_EQ(convert(pdf::kDeviceCMYK, 8, std::string("\0\0\0\xFF", 4), 1), std::string(1, '\0'));
    EXPECT_EQ(convert(pdf::kDeviceCMYK, 8, std::string(4, '\0'), 1), "\xFF");
    // Short samples are stretched to the full range. A0 starts with bits 1, 0, 1; the 4-bit value
    // 8 becomes 8*17=136, or 88 in hexadecimal; and 1B holds 0, 1, 2, 3, each multiplied by 85.
    EXPECT_EQ(convert(pdf::kDeviceGray, 1, "\xA0", 3), std::string("\xFF\x00\xFF", 3));
    EXPECT_EQ(convert(pdf::kDeviceGray, 4, "\xF0\x80", 3), std::string("\xFF\x00\x88", 3));
    EXPECT_EQ(convert(pdf::kDeviceGray, 2, "\x1B", 4), std::string("\x00\x55\xAA\xFF", 4));
    vextest::LogCapture log(VEX_LOG_DEBUG);
    pdf::ImageRecord rgb16;
    rgb16.color_space = pdf::kDeviceRGB;
    rgb16.bits = 16;
    EXPECT_EQ(pdf::CreateColorConverter(rgb16), nullptr);
    EXPECT_TRUE(log.Contains("pdf_image: Unsupported ColorSpace: DeviceRGB BitsPerComponent: 16"));
    // An image with a zero dimension is refused by the constructor, before any data is read.
    EXPECT_THROW(pdf::ImageExtractor(Root(""), pdf::CreateColorConverter({0, 0, 8, pdf::kDeviceGray, {}}), 0, 1),
                 std::runtime_error);
}

TEST(PdfKinds, Names) {
    EXPECT_EQ(pdf::ColorSpaceKindFromName("/DeviceN", 8), pdf::kDeviceN);
    EXPECT_EQ(pdf::ColorSpaceKindFromName("ICCBased", 8), pdf::kICCBased);
    // One slash is removed and the second remains, so the name is unknown.
    EXPECT_EQ(pdf::ColorSpaceKindFromName("//DeviceGray", 12), pdf::kColorSpaceUnknown);
    EXPECT_EQ(pdf::FilterKindFromName("/Crypt", 6), pdf::kCrypt);
    EXPECT_EQ(pdf::FilterListText({pdf::kASCII85Decode, pdf::kFlateDecode, pdf::kFilterUnknown}),
              "ASCII85Decode|FlateDecode|Unknown");
}

}  // namespace
