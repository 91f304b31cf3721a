#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DIdavo/VEXAllocator.h"
#include "Expert.h"
#include "IVHConfig.h"
#include "SegmentText.h"
#include "canvas.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "zar.h"

namespace {

const VEXAllocator* A() { return vex_default_allocator(); }

std::string Take(zar_signature* slot) {
    std::string bytes(reinterpret_cast<const char*>(slot->data), slot->length);
    if (slot->data != nullptr)
        VEXFree(A(), slot->data);
    *slot = {0, nullptr};
    return bytes;
}

struct Handle {
    Handle() : handle(zar_expert_create(A())) { config = CreateConfig(A()); }
    ~Handle() {
        zar_expert_destroy(A(), handle);
        DestroyConfig(A(), config);
    }
    int Process(const osrtest::Canvas& canvas) {
        zar_set_params(handle, config);
        return zar_process_gray_array(A(), handle, canvas.pixels.data(), canvas.width, canvas.height);
    }
    zar_expert_handle* handle;
    IVHConfig* config;
};

// Lines of words of 6 x 10 symbols, 4 pixels apart inside words and 11 between them, lines 30
// apart; then three blobs that join no line and a last one that the raster analysis drops.
osrtest::Canvas TextCanvas(const std::vector<std::vector<int>>& lines) {
    osrtest::Canvas canvas(300, 250);
    int y = 10;
    for (const auto& words : lines) {
        int x = 10;
        for (int symbols : words) {
            for (int i = 0; i < symbols; ++i, x += 10)
                canvas.Rect(x, y, 6, 10);
            x += 11 - 4;
        }
        y += 30;
    }
    for (int i = 0; i < 3; ++i)
        canvas.Rect(10 + 40 * i, 110 + 40 * i, 20, 15);
    canvas.Rect(200, 225, 6, 10);
    return canvas;
}

TEST(ZarInterface, NamesAndVersion) {
    EXPECT_STREQ(zar_error_name(0), "no errors");
    EXPECT_STREQ(zar_error_name(5), "rejection");
    EXPECT_STREQ(zar_error_name(11), "wrong frame index (of animated image)");
    EXPECT_STREQ(zar_error_name(12), "error");
    EXPECT_STREQ(zar_error_name(255), "error");
    EXPECT_STREQ(zar_get_version(), "5.0");
    EXPECT_EQ(zar_get_version_number(), 5.0f);
}

TEST(ZarInterface, MissingHandleImageOrSlot) {
    uint64_t n = 0;
    bool text = false;
    zar_signature slot = {0, nullptr};
    EXPECT_EQ(zar_get_words_count(nullptr, &n), 2);
    EXPECT_EQ(zar_get_kind10_signature(nullptr, &slot), 2);
    EXPECT_EQ(zar_process_gray_array(A(), nullptr, nullptr, 10, 10), 2);
    Handle h;
    EXPECT_EQ(zar_get_kind12_signature(h.handle, nullptr), 2);
    EXPECT_EQ(zar_is_text_image(h.handle, &text), 2);  // nothing recognised yet
    EXPECT_EQ(zar_get_kind11_signature(h.handle, &slot), 2);
    const std::vector<uint8_t> pixels(20, 255);
    EXPECT_EQ(zar_process_gray_array(A(), h.handle, pixels.data(), 1501, 10), 7);
    EXPECT_EQ(zar_process_gray_array(A(), h.handle, pixels.data(), 70000, 1), 7);
    EXPECT_EQ(zar_process_gray_array(A(), h.handle, pixels.data(), 0, 10), 6);
}

TEST(ZarInterface, WordLengthTextOfATextImage) {
    Handle h;
    ASSERT_EQ(h.Process(TextCanvas({{4, 4, 4}, {4, 4, 4}, {4, 4, 4}})), 0);
    uint64_t lines = 0, words = 0, symbols = 0, line_words = 0, word_symbols = 0;
    uint32_t percent = 0;
    bool text = false;
    ASSERT_EQ(zar_get_lines_count(h.handle, &lines), 0);
    ASSERT_EQ(zar_get_words_count(h.handle, &words), 0);
    ASSERT_EQ(zar_get_symbols_count(h.handle, &symbols), 0);
    EXPECT_EQ(lines, 3u);
    EXPECT_EQ(words, 9u);
    EXPECT_EQ(symbols, 36u);
    EXPECT_EQ(zar_get_line_words_count(h.handle, 2, &line_words), 0);
    EXPECT_EQ(line_words, 3u);
    EXPECT_EQ(zar_get_line_words_count(h.handle, 3, &line_words), 1);
    EXPECT_EQ(zar_get_word_symbols_count(h.handle, 1, 2, &word_symbols), 0);
    EXPECT_EQ(word_symbols, 4u);
    EXPECT_EQ(zar_get_word_symbols_count(h.handle, 1, 3, &word_symbols), 1);
    ASSERT_EQ(zar_get_text_percent(h.handle, &percent), 0);
    EXPECT_EQ(percent, 70u);  // 2160 of 3060
    ASSERT_EQ(zar_is_text_image(h.handle, &text), 0);
    EXPECT_TRUE(text);
    int32_t width = 0, height = 0;
    ASSERT_EQ(zar_get_image_size(h.handle, &width, &height), 0);
    EXPECT_EQ(width, 300);
    EXPECT_EQ(height, 250);

    zar_signature slot = {0, nullptr};
    ASSERT_EQ(zar_get_kind10_signature(h.handle, &slot), 0);
    EXPECT_EQ(slot.data[slot.length], 0);
    EXPECT_EQ(Take(&slot), "aa10444444444");
    // Nine words: window 4 from every second word, twice 2: 8, 8, 8, 6, and a dropped 2.
    ASSERT_EQ(zar_get_kind11_signature(h.handle, &slot), 0);
    EXPECT_EQ(Take(&slot), std::string("\xAA\x11\x00\x00\x88\x86", 6) + std::string(10, '\0'));
    ASSERT_EQ(zar_get_kind8_signature(h.handle, &slot), 0);
    EXPECT_EQ(Take(&slot).substr(0, 2), "\xAA\x08");
}

TEST(ZarInterface, TextPercentAtTheLimitCounts) {
    for (int limit : {70, 71}) {
        Handle h;
        h.config->min_text_percent = limit;
        ASSERT_EQ(h.Process(TextCanvas({{4, 4, 4}, {4, 4, 4}, {4, 4, 4}})), 0);
        bool text = false;
        ASSERT_EQ(zar_is_text_image(h.handle, &text), 0);
        EXPECT_EQ(text, limit == 70);
        zar_signature slot = {0, nullptr};
        ASSERT_EQ(zar_get_kind10_signature(h.handle, &slot), 0);
        EXPECT_EQ(Take(&slot).empty(), limit == 71);
    }
}

// Every allocation refused in turn: each call ends with its code, and nothing is left behind.
TEST(ZarInterface, RefusedAllocationsAreReportedAndReleased) {
    const osrtest::Canvas canvas = TextCanvas({{4, 4, 4}, {4, 4, 4}, {4, 4, 4}});
    vextest::CountingAllocator counting;
    auto run = [&] {
        IVHConfig config;
        SetIVHConfigDefaults(&config);
        zar_expert_handle* handle = zar_expert_create(counting);
        if (handle == nullptr)
            return;
        zar_set_params(handle, &config);
        zar_process_gray_array(counting, handle, canvas.pixels.data(), canvas.width, canvas.height);
        using Get = int (*)(zar_expert_handle*, zar_signature*);
        for (Get get : {Get(zar_get_kind10_signature), Get(zar_get_kind11_signature), Get(zar_get_kind12_signature),
                        Get(zar_get_kind13_signature)}) {
            zar_signature slot = {0, nullptr};
            const int code = get(handle, &slot);
            EXPECT_TRUE(code == 0 || code == 2 || code == 4) << code;  // 2: no image could be made
            if (slot.data != nullptr)
                VEXFree(counting, slot.data);
        }
        zar_expert_destroy(counting, handle);
    };
    vextest::LogCapture quiet(VEX_LOG_QUIET);
    run();
    const uint64_t calls = counting.alloc_calls() + counting.realloc_calls();
    ASSERT_GT(calls, 10u);
    for (uint64_t n = 1; n <= calls; ++n) {
        counting.ResetCounts();
        counting.FailNth(n);
        run();
        ASSERT_EQ(counting.live_blocks(), 0u) << "refusing call " << n;
    }
}

// An engine that has recognised a blank frame, with lines of words set by hand.
struct Layout {
    explicit Layout(const std::vector<std::vector<int>>& lines) : expert(A()), blank(10, 10), image(blank) {
        expert.Recognize(&image.image);
        for (const auto& words : lines) {
            ZAR::TextLine& line = expert.text_analyzer.lines.EmplaceBack(A());
            line.gap = 4;
            for (int symbols : words) {
                ZAR::TextWord& word = line.words.EmplaceBack(A());
                for (int i = 0; i < symbols; ++i) {
                    ZAR::ContourHandle c = ZAR::ContourHandle::Make(A(), A());
                    c->x1 = 5;
                    c->y1 = 9;
                    word.contours.PushBack(c);
                    expert.raster_analyzer.char_contours.PushBack(c);
                }
            }
        }
    }
    ZAR::Expert expert;
    osrtest::Canvas blank;
    osrtest::Image image;
};

TEST(Expert, WindowSignatures) {
    zar_signature slot = {0, nullptr};
    // Five words: window ceil(5 / 10) = 1 has no half, so window 4, half 2 and twice 2 hold;
    // values at words 0, 2 and 4: 18 / 2, 18 / 2, 7 / 2, the last a dropped high half.
    Layout five({{3, 4, 5, 6, 7}});
    ASSERT_EQ(five.expert.MakeWindowSignature(11, &slot), 0);
    EXPECT_EQ(Take(&slot), std::string("\xAA\x11\x00\x00\x99", 5) + std::string(11, '\0'));
    // Twenty words of two: every value is 1 and the last 0, too little variation.
    Layout flat({std::vector<int>(20, 2)});
    ASSERT_EQ(flat.expert.MakeWindowSignature(8, &slot), 0);
    EXPECT_EQ(slot.length, 0u);
    EXPECT_EQ(slot.data, nullptr);
    flat.expert.signature_params.word_unit = 0;
    EXPECT_EQ(flat.expert.MakeWindowSignature(8, &slot), 1);
}

TEST(Expert, GroupSignature) {
    // Units are word widths over the line gap 4: a word of n symbols of width 6 spans 6 pixels.
    Layout layout({{3, 3, 3}, {3, 3, 3}, {3, 3, 3}});
    zar_signature slot = {0, nullptr};
    ASSERT_EQ(layout.expert.MakeGroupSignature(&slot), 0);
    const std::string bytes = Take(&slot);
    ASSERT_EQ(bytes.size(), 16u);
    EXPECT_EQ(bytes.substr(0, 4), std::string("\xAA\x09\x00\x00", 4));
    // Nine words of unit 1 (mean 1): three groups of three, each word long (at least 3 / 2 of
    // the mean, in whole units), none short or rising.
    EXPECT_EQ(bytes.substr(4), std::string("\0\x0a\0\0\0\x0a\0\0\0\x0a\0\0", 12));
}

ZAR::ContourHandle Rectangle(int x0, int y0, int w, int h) {
    ZAR::ContourHandle c = ZAR::ContourHandle::Make(A(), A());
    for (int x = x0; x < x0 + w; ++x)
        c->Add({int16_t(x), int16_t(y0)});
    for (int y = y0 + 1; y < y0 + h; ++y)
        c->Add({int16_t(x0 + w - 1), int16_t(y)});
    for (int x = x0 + w - 2; x >= x0; --x)
        c->Add({int16_t(x), int16_t(y0 + h - 1)});
    for (int y = y0 + h - 2; y > y0; --y)
        c->Add({int16_t(x0), int16_t(y)});
    return c;
}

TEST(Expert, ShapeSequenceLeavesOutContainedBoxes) {
    const std::string one_rectangle = std::string("\x08\x00\x00\x00", 4) + "\x92\x01\x92\x01\x92\x01\x92\x01";
    struct Case {
        int inner_width, inner_height;
        bool kept;
    } const cases[] = {{90, 89, true}, {90, 90, false}};  // 80 and 81 % of 100 x 100
    for (const Case& c : cases) {
        ZAR::Expert expert(A());
        expert.raster_analyzer.shape_contours.PushBack(Rectangle(10, 10, 100, 100));
        expert.raster_analyzer.shape_contours.PushBack(Rectangle(15, 15, c.inner_width, c.inner_height));
        zar_signature slot = {0, nullptr};
        ASSERT_EQ(expert.MakeShapeSequence(&slot), 0);
        EXPECT_EQ(Take(&slot), c.kept ? one_rectangle + one_rectangle : one_rectangle) << c.inner_height;
    }
}

TEST(Expert, EquidistantShapesByPointCount) {
    ZAR::Expert expert(A());
    ZAR::ContourList list(A());
    list.PushBack(Rectangle(6, 46, 9, 9));   // centre (10, 50)
    list.PushBack(Rectangle(48, 8, 5, 5));   // centre (50, 10), fewer points
    const ZAR::Contour* fewer = list[1].get();
    expert.OrderShapes(&list);
    EXPECT_EQ(list[0].get(), fewer);
}

TEST(Expert, ContourTextsAndCentres) {
    osrtest::Canvas canvas(60, 60);
    canvas.Rect(10, 10, 30, 20);
    osrtest::Image image(canvas);
    ZAR::Expert expert(A());
    expert.Recognize(&image.image);
    wobl::array<ZAR::ShapeText> texts(A());
    wobl::array<wobl::array<uint32_t>> points(A());
    ASSERT_EQ(expert.GetShapeTexts(&texts, &points), 0);
    ASSERT_EQ(texts.size(), 1);
    EXPECT_EQ(std::string(texts[0].text, texts[0].length), "[A90SA90SA90SA90S,24,19]");
    ASSERT_EQ(points.size(), 1);
    ASSERT_EQ(points[0].size(), 96);
    EXPECT_EQ(points[0][0], 10u | 10u << 16);
    ZAR::Expert::ReleaseShapeTexts(A(), &texts);

    zar_signature slot = {0, nullptr};
    ASSERT_EQ(expert.MakeShapeSequenceWithCentres(&slot), 0);
    EXPECT_EQ(Take(&slot), std::string("\x08\x00\x00\x00", 4) + "\x92\x01\x92\x01\x92\x01\x92\x01" +
                               std::string("\x18\x00\x00\x00\x13\x00\x00\x00", 8));
}

TEST(SegmentText, TextOfSegments) {
    ZAR::Segments segments(A());
    for (auto [kind, angle] : {std::pair{0, 0}, {1, -90}, {2, 0}, {3, 0}})
        segments.PushBack(ZAR::segment_info{kind, angle});
    ZAR::Text text(A());
    ASSERT_EQ(ZAR::SegmentsToText(A(), segments, &text), 0);
    EXPECT_STREQ(text.data(), "SA-90EC");
    ZAR::Segments other(A());
    other.PushBack(ZAR::segment_info{});
    ASSERT_EQ(ZAR::SegmentsToText(A(), other, &text), 0);
    EXPECT_STREQ(text.data(), "");
    ZAR::Segments wide(A());
    wide.PushBack(ZAR::segment_info{1, 1020});
    EXPECT_EQ(ZAR::SegmentsToText(A(), wide, &text), 2);
}

TEST(SegmentText, ParsingTexts) {
    ZAR::SegmentContours contours(A());
    ASSERT_EQ(ZAR::valFromString(A(), "S;;A15C", &contours), 0);
    ASSERT_EQ(contours.size(), 2);
    ASSERT_EQ(contours[0].size(), 1);
    EXPECT_EQ(contours[0][0].kind, ZAR::kSegmentStraight);
    ASSERT_EQ(contours[1].size(), 2);
    EXPECT_EQ(contours[1][0].kind, ZAR::kSegmentCorner);
    EXPECT_EQ(contours[1][0].angle, 15);
    EXPECT_EQ(contours[1][1].kind, ZAR::kSegmentArcReverse);

    vextest::LogCapture log;
    for (const char* refused : {"", "A12345", static_cast<const char*>(nullptr)}) {
        ZAR::SegmentContours none(A());
        EXPECT_EQ(ZAR::valFromString(A(), refused, &none), 4);
    }
    EXPECT_TRUE(log.Contains("valFromString exception caught"));
    ZAR::SegmentContours bare(A());
    ASSERT_EQ(ZAR::valFromString(A(), "A-135AxA", &bare), 0);
    ASSERT_EQ(bare[0].size(), 4);
    EXPECT_EQ(bare[0][0].angle, -135);
    EXPECT_EQ(bare[0][1].angle, 0);
    EXPECT_EQ(bare[0][2].kind, ZAR::kSegmentOther);
}

TEST(SegmentText, BytesAndTextRoundTrip) {
    ZAR::Bytes bytes(A());
    ASSERT_EQ(ZAR::TextToSequence(A(), "SA-45E;CA90S;A-180;", &bytes), 0);
    const std::string expected = std::string("\x03\x00\x00\x00\x01\x89\x02", 7) +
                                 std::string("\x03\x00\x00\x00\x03\x92\x01", 7) + std::string("\x01\x00\x00\x00\x80", 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), size_t(bytes.size())), expected);
    ZAR::Text text(A());
    ASSERT_EQ(ZAR::SequenceToText(A(), bytes.data(), uint64_t(bytes.size()), &text), 0);
    EXPECT_STREQ(text.data(), "SA-45E;CA90S;A-180;");

    vextest::LogCapture log;
    for (uint64_t cut : {uint64_t{3}, uint64_t{6}}) {
        ZAR::SegmentContours contours(A());
        EXPECT_EQ(ZAR::valFromBuf(A(), bytes.data(), cut, &contours), 4) << cut;
    }
    EXPECT_TRUE(log.Contains("valFromBuf exception caught"));
}

}  // namespace
