/*
 * Drives the image pipeline from file bytes to signature entries and checks kinds, digests,
 * counters and result codes. Create copies a result into plain values that outlive it, and Unpack
 * exercises the decoding step alone. Expected digests come from outside tools and small Python
 * scripts, so the tests need a shell with ImageMagick, djpeg, md5sum and python3. Later tests
 * cover QR scanning without signatures, oversized headers and the failure of each allocation in
 * turn.
 */
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DIdavo/VEXAllocator.h"
#include "GreyDecoders.h"
#include "IVHData.h"
#include "ImageContainers.h"
#include "QRScanner.h"
#include "banner.h"
#include "image_test_support.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/temp_dir.h"

namespace {

using ivhtest::DataPath;
using ivhtest::MakeImage;
using ivhtest::ReadFixture;
using ivhtest::RunTool;

// Writes the high nibble first and in lower case, as md5sum does, so that the texts can be
// compared directly.
std::string Hex(const uint8_t* bytes, uint64_t length) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (uint64_t i = 0; i < length; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}

// md5sum prints a file name or a dash after the digest; cutting at the first space or newline
// leaves the digest alone.
std::string Trimmed(const std::vector<uint8_t>& out) {
    std::string text(out.begin(), out.end());
    return text.substr(0, text.find_first_of(" \n"));
}

// One data creation with the defaults and its result in plain values.
struct Made {
    // Starts at 1 so that an expected 0 proves the call wrote it.
    int code = 1;
    // A shallow copy: its pointers dangle once Create has destroyed the data, so use just the
    // plain fields here and in entries.
    IVHData copy{};
    std::vector<IVHSignatureEntry> entries;
    std::vector<std::string> digests;  // hex of each entry's data

    std::vector<uint32_t> Kinds() const {
        std::vector<uint32_t> kinds;
        for (const auto& e : entries)
            kinds.push_back(e.kind);
        return kinds;
    }
    std::vector<std::string> DigestsOf(uint32_t kind) const {
        std::vector<std::string> out;
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].kind == kind)
                out.push_back(digests[i]);
        return out;
    }
};

// Gives a Made with no entries when IVHDataCreate returns null, so tests should check the code
// before they read anything into an empty list.
Made Create(const std::vector<uint8_t>& bytes, IVHConfig* config = nullptr) {
    Made made;
    IVHData* data = IVHDataCreate(vex_default_allocator(), bytes.data(), bytes.size(), nullptr, config, &made.code);
    if (data == nullptr)
        return made;
    made.copy = *data;
    for (uint32_t i = 0; i < data->count; ++i) {
        made.entries.push_back(data->entries[i]);
        // The bytes are turned into hex now because they must be read before IVHDataDestroy.
        made.digests.push_back(Hex(data->entries[i].data, data->entries[i].length));
    }
    IVHDataDestroy(vex_default_allocator(), data);
    return made;
}

// One UnpackImage call over fresh buffers and defaults.
struct Unpacked {
    int result;
    int status;
    uint32_t width;
    uint32_t height;
};

// Builds by hand the state that UnpackImage works on. The state points at the local data and at
// the caller's bytes, so both must live until the cleanup is done.
Unpacked Unpack(const std::vector<uint8_t>& bytes) {
    const VEXAllocator* allocator = vex_default_allocator();
    IVHData data{};
    IVHDataInternal state{};
    state.buffers = CreateWorkBuffers(allocator);
    state.config = CreateConfig(allocator);
    state.data = &data;
    state.bytes = bytes.data();
    state.length = bytes.size();
    Unpacked u{};
    u.result = UnpackImage(allocator, &state, &u.status);
    u.width = data.image_width;
    u.height = data.image_height;
    CloseGifState(allocator, &state);
    DestroyWorkBuffers(allocator, state.buffers);
    DestroyConfig(allocator, state.config);
    return u;
}

TEST(GreyDecoders, LargeImagesFollowTheirFormatsReductionRule) {
    // JPEG and PNG shrink here to an eighth, rounded up: 900 / 8 = 112.5 gives 113. The GIF is
    // halved, from 1600x300 to 800x150. An expected width of 0 means that the size is not
    // compared.
    const struct {
        const char* make;
        const char* name;
        Unpacked expected;
    } cases[] = {
        {"-size 2000x900 xc:gray50", "wide.jpg", {111, kStatusJpeg, 250, 113}},
        {"-size 2000x150 xc:gray50", "flat.png", {112, kStatusPng, 0, 0}},
        {"-size 2000x150 xc:gray50", "flat.jpg", {112, kStatusJpeg, 0, 0}},
        {"-size 1600x300 xc:gray50", "wide.gif", {111, kStatusGifFrame, 800, 150}},
        {"-size 3000x1000 gradient:", "reduced.png", {111, kStatusPng, 375, 125}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Unpacked u = Unpack(MakeImage(c.make, c.name));
        EXPECT_EQ(u.result, c.expected.result);
        EXPECT_EQ(u.status, c.expected.status);
        if (c.expected.width != 0) {
            EXPECT_EQ(u.width, c.expected.width);
            EXPECT_EQ(u.height, c.expected.height);
        }
    }
    // A complete JFIF opening is still expected to be unknown when these ten bytes are all there
    // is.
    std::vector<uint8_t> ten = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F'};
    EXPECT_EQ(Unpack(ten).status, kStatusUnknown);
}

TEST(ImageSignatures, SupportedFormatsAreKnownByTheirFirstBytes) {
    const std::string kUnsupported = "Format is not supported. No IVH signatures will be created.";
    // The second marker is 0xE1 instead of the 0xE0 of a JFIF file, and the JFIF letters are
    // missing.
    const std::vector<uint8_t> exif_less = {0xFF, 0xD8, 0xFF, 0xE1, 0, 0x10, 'x', 'x', 'x', 'x', 0, 0};
    // Nine bytes of GIF are refused without a message and ten are accepted, while a long enough
    // input of another kind is refused with the message.
    const struct {
        std::vector<uint8_t> bytes;
        bool supported;
        bool logged;
    } cases[] = {
        {{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1}, false, false},
        {{'G', 'I', 'F', '8', '7', 'a', 1, 0, 1, 0}, true, false},
        {ReadFixture("grey.jpg"), true, false},
        {ReadFixture("grey.png"), true, false},
        {exif_less, false, true},
    };
    for (const auto& c : cases) {
        // A capture for each case keeps one case's message from satisfying the next.
        vextest::LogCapture log(VEX_LOG_DEBUG);
        EXPECT_EQ(IsSupportedFormat(c.bytes.data(), c.bytes.size()), c.supported) << c.bytes.size();
        EXPECT_EQ(log.Contains(kUnsupported), c.logged) << c.bytes.size();
    }
}

TEST(ImageSignatures, ShortDamagedAndBlankInputs) {
    // Input too short to be an image still succeeds and gets its kind 1 entry.
    const Made five = Create({1, 2, 3, 4, 5});
    EXPECT_EQ(five.code, 0);
    EXPECT_EQ(five.Kinds(), std::vector<uint32_t>{1});
    EXPECT_EQ(five.copy.image_type, 0u);

    std::vector<uint8_t> damaged = ReadFixture("grey.png");
    // Flipping byte 5 breaks the PNG signature. The damage shows in the corrupted flag and not in
    // the code, and the kind 1 entry remains.
    damaged[5] ^= 0xFF;
    const Made bad = Create(damaged);
    EXPECT_EQ(bad.code, 0);
    EXPECT_EQ(bad.Kinds(), std::vector<uint32_t>{1});
    EXPECT_EQ(bad.copy.corrupted, 1u);
    EXPECT_EQ(bad.copy.image_type, 0u);

    // Twenty leading spaces suppress the kind 1 entry and nineteen do not, although the rest of
    // the bytes are the same letter in both.
    for (int spaces : {20, 19}) {
        std::vector<uint8_t> bytes(40, 'x');
        std::fill_n(bytes.begin(), spaces, ' ');
        EXPECT_EQ(Create(bytes).DigestsOf(1).size(), spaces == 20 ? 0u : 1u) << spaces;
    }
}

TEST(ImageSignatures, DigestsMatchIndependentTools) {
    const Made png = Create(ReadFixture("grey.png"));
    ASSERT_EQ(png.code, 0);
    // Kind 1 is the MD5 of the file as it stands; kind 2, checked next, is the MD5 of the decoded
    // grey pixels.
    EXPECT_EQ(png.DigestsOf(1), std::vector<std::string>{Trimmed(RunTool("md5sum " + DataPath("grey.png")))});
    EXPECT_EQ(png.DigestsOf(2),
              std::vector<std::string>{Trimmed(RunTool("convert " + DataPath("grey.png") + " gray:- | md5sum"))});
    EXPECT_EQ(png.copy.image_type, unsigned{kImageTypePng});
    // Thresholds of the mean, 5 % and 90 % of the histogram, each kept only inside 1 % .. 99 %.
    const std::string bitmaps = R"PY(
import sys, hashlib
p = sys.stdin.buffer.read(); n = len(p)
h = [0] * 256
for v in p: h[v] += 1
cum = []; s = 0
for c in h: s += c; cum.append(s)
t = [-1] * 3
t[1] = sum(p) // n
t[0] = next(v for v in range(256) if cum[v] > n * 0.05)
v = next(v for v in range(256) if cum[v] > n * 0.9)
t[2] = v - 1 if cum[v] > n * 0.99 else v
t = [x if x >= 0 and n * 0.01 <= cum[x] <= n * 0.99 else -1 for x in t]
prev = None
for x in t:
    if x != -1 and x != prev:
        bits = bytearray((n + 7) // 8)
        for i, v in enumerate(p):
            if v > x: bits[i // 8] |= 0x80 >> (i % 8)
        print(hashlib.md5(bits).hexdigest())
    prev = x
)PY";
    // The script goes to a file because standard input carries the pixels. It packs them with the
    // first pixel in the top bit, so pixel 10 sets 0x20 in byte 1. A threshold equal to the one
    // before it gives no second digest.
    ivhtest::WriteFile(ivhtest::TempPath("bitmaps.py"), std::vector<uint8_t>(bitmaps.begin(), bitmaps.end()));
    const std::vector<uint8_t> out =
        RunTool("convert " + DataPath("grey.png") + " gray:- | python3 " + ivhtest::TempPath("bitmaps.py"));
    std::vector<std::string> expected;
    std::string text(out.begin(), out.end());
    // Each output line is 32 hex digits and a newline, hence the step of 33.
    for (size_t at = 0; at + 32 <= text.size(); at += 33)
        expected.push_back(text.substr(at, 32));
    // A failed script prints nothing, and without this check an empty list could match an empty
    // result.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(png.DigestsOf(3), expected);
    EXPECT_FALSE(png.DigestsOf(4).empty());

    // The reduced frame followed by the rest of the full one.
    const std::string reduced = R"PY(
import sys, hashlib
d = sys.stdin.buffer.read().split(b"\n", 3)[3]
sub = bytes(d[y * 300 + x] for y in range(0, 300, 2) for x in range(0, 300, 2))
print(hashlib.md5(sub + d[22500:90000]).hexdigest())
)PY";
    // The script drops three PNM header lines. Every second pixel of every second row of the
    // 300x300 frame makes 150 * 150 = 22500 bytes, and bytes 22500 to 89999 of the full frame
    // follow. The digest therefore still covers 90000 bytes.
    ivhtest::WriteFile(ivhtest::TempPath("reduced.py"), std::vector<uint8_t>(reduced.begin(), reduced.end()));
    const Made jpeg = Create(ReadFixture("grey.jpg"));
    EXPECT_EQ(jpeg.DigestsOf(2), std::vector<std::string>{Trimmed(RunTool(
                                     "djpeg -grayscale -pnm " + DataPath("grey.jpg") + " | python3 " +
                                     ivhtest::TempPath("reduced.py")))});
    EXPECT_EQ(jpeg.copy.image_type, unsigned{kImageTypeJpeg});
    EXPECT_EQ(jpeg.copy.frame_count, 1u);
}

TEST(ImageSignatures, SizeRuleAndFlatImages) {
    // The set drops repeats, because one image may give several entries of a kind.
    const auto kinds = [](const Made& m) {
        const std::vector<uint32_t> all = m.Kinds();
        return std::set<uint32_t>(all.begin(), all.end());
    };
    // In a flat image the whole histogram lies at one value, so the count up to any threshold is
    // either 0 or 100 %. Both fall outside the 1 % to 99 % range and no bitmap is made.
    EXPECT_EQ(kinds(Create(MakeImage("-size 80x80 xc:gray40", "flat-colour.png"))), (std::set<uint32_t>{1, 2}));
    // This image and the next are both 10 pixels wide, so the width alone does not decide whether
    // kind 3 appears.
    EXPECT_EQ(kinds(Create(MakeImage("-size 10x50 gradient:", "narrow.png"))), (std::set<uint32_t>{1, 2}));
    EXPECT_TRUE(kinds(Create(MakeImage("-size 10x120 gradient:", "tall.png"))).count(3));
}

TEST(ImageSignatures, AnimationFramesPassTheFrameGate) {
    // Seven flat frames with greys from 10 to 82 in steps of 12. The doubled backslashes leave \(
    // and \) for the shell, which would otherwise treat the brackets as its own syntax.
    std::string frames = "-delay 10 -loop 0";
    for (int i = 0; i < 7; ++i)
        frames += " \\( -size 60x60 xc:gray" + std::to_string(10 + 12 * i) + " \\)";
    const Made anim = Create(MakeImage(frames, "seven.gif"));
    EXPECT_EQ(anim.code, 0);
    std::vector<uint32_t> indexes;
    for (const auto& e : anim.entries)
        if (e.kind == 2)
            indexes.push_back(e.frame_index);
    // The frame with index 5 is passed over but still counted: frame_count is 7 and
    // processed_frames_count is 6.
    EXPECT_EQ(indexes, (std::vector<uint32_t>{0, 1, 2, 3, 4, 6}));
    EXPECT_EQ(anim.copy.frame_count, 7u);
    EXPECT_EQ(anim.copy.processed_frames_count, 6u);
    EXPECT_EQ(anim.copy.image_type, unsigned{kImageTypeGif});

    const Made single = Create(ReadFixture("single.gif"));
    EXPECT_EQ(single.DigestsOf(2).size(), 1u);
    EXPECT_EQ(single.copy.frame_count, 1u);
}

TEST(ImageSignatures, StatisticsModeOnlyScansQRCodes) {
    IVHConfig* config = CreateConfig(vex_default_allocator());
    auto factory = png::CreateImageContainerFactory();
    qrcode::ZXingScannerImpl scanner;
    // The PNG factory is enough because the fixture is a PNG. Both objects are lent to the
    // configuration and outlive it.
    config->png_factory = factory.get();
    config->qr_scanner = &scanner;
    config->statistics_mode = 1;
    const Made made = Create(ReadFixture("qr.png"), config);
    EXPECT_EQ(made.code, 0);
    EXPECT_TRUE(made.entries.empty());
    // The scanner keeps its texts itself, so the result can be read there although no entries were
    // made.
    EXPECT_EQ(scanner.GetTextsCount(), 1u);
    DestroyConfig(vex_default_allocator(), config);
}

TEST(ImageSignatures, TextBannerGetsTheRecognisersKinds) {
    vextest::TempDir dir;
    ASSERT_FALSE(osrtest::RenderBanner(dir).empty()) << "ImageMagick failed";
    const Made banner = Create(ivhtest::ReadPath((dir / "banner.png").string()));
    ASSERT_EQ(banner.code, 0);
    const std::vector<uint32_t> kinds = banner.Kinds();
    // Counts instead of looking for presence, so a repeated entry of one of these kinds fails too.
    for (uint32_t kind : {10u, 11u, 12u, 13u})
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), kind), 1) << kind;
    EXPECT_EQ(banner.copy.text_frame_count, 1u);
    EXPECT_GT(banner.copy.best_frame_lines_count, 0u);
}

// Linux reports ru_maxrss in kilobytes. It is a high-water mark that does not fall, so a
// difference shows just the growth beyond the earlier peak.
long PeakRssKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(ImageSignatures, HostileHeadersCostNeitherMemoryNorSafety) {
    std::vector<uint8_t> progressive = MakeImage("-size 64x64 gradient: -interlace JPEG", "progressive.jpg");
    // Finds the progressive frame header, marker 0xFFC2. The marker, a two-byte length and a
    // precision byte come first, so the height is at i + 5 and the width at i + 7, high byte
    // first: 65000 is written as 0xFD 0xE8. The loop bound keeps i + 8, the last byte written,
    // inside the file.
    for (size_t i = 0; i + 8 < progressive.size(); ++i)
        if (progressive[i] == 0xFF && progressive[i + 1] == 0xC2) {
            for (size_t at : {i + 5, i + 7}) {
                progressive[at] = 65000 >> 8;
                progressive[at + 1] = 65000 & 0xFF;
            }
            break;
        }
    const std::vector<std::vector<uint8_t>> inputs = {ivhtest::CraftedGif(40, 40, 0, 0, 200, 2), ivhtest::CraftedGif(40, 40, 39, 39, 2, 2),
                                                      ivhtest::CraftedGif(65535, 65535, 0, 0, 1, 1), progressive};
    IVHConfig* config = CreateConfig(vex_default_allocator());
    auto png_factory = png::CreateImageContainerFactory();
    auto jpg_factory = jpg::CreateImageContainerFactory();
    auto gif_factory = gif::CreateImageContainerFactory();
    qrcode::ZXingScannerImpl scanner;
    config->png_factory = png_factory.get();
    config->jpg_factory = jpg_factory.get();
    config->gif_factory = gif_factory.get();
    config->qr_scanner = &scanner;
    // Taken after the inputs and factories exist, so their cost is not charged to the pipeline.
    const long before = PeakRssKb();
    for (const auto& bytes : inputs) {
        vextest::LogCapture log(VEX_LOG_DEBUG);
        const Made made = Create(bytes, config);
        // Refusing an image is not a failed call: the code stays 0, and the log tells why QR
        // scanning stopped.
        EXPECT_EQ(made.code, 0);
        EXPECT_TRUE(log.Contains("ProcessQRCode: QR code scanning error: GIF: frame outside the logical screen") ||
                    log.Contains("(improper dimensions)"));
        // Refused as damaged, or as too large before any frame was decoded.
        EXPECT_TRUE(made.copy.corrupted == 1 || made.DigestsOf(2).empty());
        EXPECT_EQ(made.DigestsOf(2).size(), 0u);
    }
    // The limit is 64 MB, while a grey frame of 65000x65000 would need over 4 GB, so allocating by
    // the claimed size would show.
    EXPECT_LT(PeakRssKb() - before, 64 * 1024);
    DestroyConfig(vex_default_allocator(), config);
}

// The recogniser reports its own shortage as a failed call (-3).
TEST(ImageSignatures, RefusedAllocationsGiveTheirCodesWithoutLeaks) {
    for (const char* name : {"grey.png", "grey.jpg", "anim.gif"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> bytes = ReadFixture(name);
        vextest::CountingAllocator counting;
        int code = 1;
        // An undisturbed first run proves that the input works and counts its allocations, which
        // bounds the loop below.
        IVHDataDestroy(counting, IVHDataCreate(counting, bytes.data(), bytes.size(), nullptr, nullptr, &code));
        ASSERT_EQ(code, 0);
        const uint64_t calls = counting.alloc_calls() + counting.realloc_calls();
        for (uint64_t n = 1; n <= calls; ++n) {
            // The counts restart before each run so that n refers to this run's n-th allocation.
            counting.ResetCounts();
            counting.FailNth(n);
            code = 1;
            IVHData* data = IVHDataCreate(counting, bytes.data(), bytes.size(), nullptr, nullptr, &code);
            // Code 0 is accepted as well, since a refused allocation need not fail the whole call.
            EXPECT_TRUE(code == 0 || code == kIVHNoMemory || code == kIVHRecogniserFailed) << n << " " << code;
            // The data must go before the leak report, or its own live blocks would be listed as
            // leaks.
            IVHDataDestroy(counting, data);
            ASSERT_EQ(counting.LeakReport(), "") << n;
        }
    }
}

}  // namespace
