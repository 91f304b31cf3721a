/*
 * Exercises the QR scanner in two ways: through image data creation, with the scanner set in the
 * config, and directly on raw pixels. QRSetup joins the factories, a scanner and a config. Its
 * Scan creates data from image bytes, destroys it and returns what the scanner then holds. Texts
 * stay in the scanner from one scan to the next, so a test that reuses a setup sees the earlier
 * texts too.
 */
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DIdavo/VEXAllocator.h"
#include "IVHData.h"
#include "ImageContainers.h"
#include "QRScanner.h"
#include "image_test_support.h"
#include "testing/engine/log_capture.h"

namespace {

using ivhtest::DataPath;
using ivhtest::ReadFixture;

// A configuration with the three factories and a scanner, as the check context sets it.
struct QRSetup {
    // The config receives raw pointers, while the members below keep ownership. Since config is
    // declared last, the factories and the scanner already exist when this body runs.
    QRSetup() : config(CreateConfig(vex_default_allocator())) {
        config->png_factory = png_factory.get();
        config->jpg_factory = jpg_factory.get();
        config->gif_factory = gif_factory.get();
        config->qr_scanner = scanner.get();
    }
    // The destructor body runs before the members are released, so the config goes while the
    // objects it points to are still alive.
    ~QRSetup() { DestroyConfig(vex_default_allocator(), config); }

    // The scanner's texts after one more data creation over the bytes.
    std::vector<std::string> Scan(const std::vector<uint8_t>& bytes) {
        // Starts at a nonzero value, so a creation that never writes the code fails the check for
        // 0.
        int code = 1;
        IVHData* data = IVHDataCreate(vex_default_allocator(), bytes.data(), bytes.size(), nullptr, config, &code);
        EXPECT_EQ(code, 0);
        IVHDataDestroy(vex_default_allocator(), data);
        return Texts();
    }
    std::vector<std::string> Texts() const {
        std::vector<std::string> texts;
        for (uint64_t i = 0; i < scanner->GetTextsCount(); ++i) {
            uint64_t length = 0;
            const char* text = scanner->GetText(i, &length);
            texts.emplace_back(text, length);
        }
        return texts;
    }

    std::shared_ptr<IImageContainerFactory> png_factory = png::CreateImageContainerFactory();
    std::shared_ptr<IImageContainerFactory> jpg_factory = jpg::CreateImageContainerFactory();
    std::shared_ptr<IImageContainerFactory> gif_factory = gif::CreateImageContainerFactory();
    std::unique_ptr<qrcode::IScanner> scanner = qrcode::CreateScanner();
    IVHConfig* config;
};

TEST(QRCodes, EveryFormatOfOneCodeGivesItsText) {
    for (const char* name : {"qr.png", "qr.jpg", "qr.gif"}) {
        SCOPED_TRACE(name);
        QRSetup setup;
        EXPECT_EQ(setup.Scan(ReadFixture(name)), std::vector<std::string>{"https://qr.example.test/a"});
    }
    QRSetup utf8;
    EXPECT_EQ(utf8.Scan(ReadFixture("qr-utf8.png")), std::vector<std::string>{"Grüße"});
}

TEST(QRCodes, TwoCodesAreReadAsAnIndependentReaderReadsThemAndKeptAgain) {
    QRSetup setup;
    std::vector<std::string> texts = setup.Scan(ReadFixture("qr-two.png"));
    // zbarimg with --raw prints the bare text of a code and a newline, which the loop below uses
    // to cut the output into texts.
    const std::vector<uint8_t> raw = ivhtest::RunTool("zbarimg -q --raw " + DataPath("qr-two.png"));
    std::vector<std::string> expected;
    std::string line;
    for (uint8_t c : raw) {
        if (c == '\n') {
            expected.push_back(line);
            line.clear();
        } else {
            line.push_back(static_cast<char>(c));
        }
    }
    // Two readers may find the codes in a different order, so both lists are sorted before they
    // are compared.
    std::sort(texts.begin(), texts.end());
    std::sort(expected.begin(), expected.end());
    // Without this check, two empty lists would compare equal if neither reader found anything.
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_EQ(texts, expected);
    // The scanner still holds the two texts of the first scan, and the second scan adds two more.
    EXPECT_EQ(setup.Scan(ReadFixture("qr-two.png")).size(), 4u);
}

class CountingScanner : public qrcode::ZXingScannerImpl {
public:
    int Scan(const uint8_t* pixels, uint32_t width, uint32_t height) override {
        ++calls;
        return ZXingScannerImpl::Scan(pixels, width, height);
    }
    int calls = 0;
};

TEST(QRCodes, FramesOfImproperSidesAreSkippedBeforeTheScanner) {
    QRSetup setup;
    CountingScanner counting;
    setup.config->qr_scanner = &counting;
    const std::vector<uint8_t> small = ivhtest::MakeImage("-size 20x40 xc:gray", "small.png");
    vextest::LogCapture log(VEX_LOG_DEBUG);
    // The returned texts come from the setup's own scanner, not from the counting one, so the test
    // relies on the log and the counter instead.
    setup.Scan(small);
    EXPECT_TRUE(log.Contains("ProcessQRCode: Skip image: 20x40 (improper dimensions)"));
    EXPECT_EQ(counting.calls, 0);
}

TEST(QRCodes, ScannerRefusesImagesOutsideItsSides) {
    qrcode::ZXingScannerImpl scanner;
    // Holds 1,000,100 bytes, enough for 10001 by 100 pixels at one byte each, so the size cases
    // describe images that fit the buffer.
    const std::vector<uint8_t> pixels(100 * 10001, 255);
    const struct {
        const uint8_t* pixels;
        uint32_t width, height;
        const char* text;
    } cases[] = {{pixels.data(), 29, 100, "image width is too small"},
                 {pixels.data(), 10001, 100, "image width is too big"},
                 {pixels.data(), 100, 29, "image height is too small"},
                 {pixels.data(), 100, 10001, "image height is too big"},
                 {nullptr, 100, 100, "image buffer is nullptr"}};
    for (const auto& c : cases) {
        try {
            scanner.Scan(c.pixels, c.width, c.height);
            ADD_FAILURE() << c.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    // A blank image of permitted sides is no error: the scan returns 0 and adds no text.
    EXPECT_EQ(scanner.Scan(pixels.data(), 100, 100), 0);
    EXPECT_EQ(scanner.GetTextsCount(), 0u);
}

TEST(QRCodes, OnlyTheFirstTwentyFramesOfAnAnimationAreScanned) {
    const std::string code = DataPath("qr.png");
    // Builds 25 frames counted from 1. The code shows in code_frame alone; the other frames are
    // the same picture painted fully white, which keeps the frame size equal.
    const auto animation = [&](int code_frame) {
        std::string arguments = "-delay 10";
        for (int frame = 1; frame <= 25; ++frame)
            arguments += frame == code_frame ? " " + code : " \\( " + code + " -fill white -colorize 100 \\)";
        return ivhtest::MakeImage(arguments, "frames-" + std::to_string(code_frame) + ".gif");
    };
    QRSetup late;
    // Frame 22 lies past the first twenty, so its code goes unread, while frame 3 in the next case
    // is read.
    EXPECT_TRUE(late.Scan(animation(22)).empty());
    QRSetup early;
    EXPECT_EQ(early.Scan(animation(3)), std::vector<std::string>{"https://qr.example.test/a"});
}

}  // namespace
