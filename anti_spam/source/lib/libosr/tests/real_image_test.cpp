/*
 * Drives the recogniser through its C interface on whole grey images and checks the text verdict,
 * the counts and two signatures. Recognise takes one pixel buffer through create, parameters,
 * processing, queries and destroy, with a fresh handle per call, and gathers the answers in a
 * Result for the tests to compare. A rendered banner must be found to be text with known counts; a
 * gradient and noise must not.
 */
#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DIdavo/VEXAllocator.h"
#include "banner.h"
#include "zar.h"

namespace {

const VEXAllocator* A() { return vex_default_allocator(); }

struct Result {
    uint64_t lines = 0, words = 0;
    uint32_t percent = 0;
    bool text = false;
    std::string kind10, kind11;
};

Result Recognise(const std::vector<uint8_t>& grey, int width, int height) {
    Result r;
    zar_expert_handle* handle = zar_expert_create(A());
    IVHConfig* config = CreateConfig(A());
    zar_set_params(handle, config);
    // EXPECT rather than ASSERT: a googletest ASSERT needs a function returning void, and going on
    // after a failure also lets the clean-up at the end run.
    EXPECT_EQ(zar_process_gray_array(A(), handle, grey.data(), width, height), 0);
    EXPECT_EQ(zar_is_text_image(handle, &r.text), 0);
    EXPECT_EQ(zar_get_lines_count(handle, &r.lines), 0);
    EXPECT_EQ(zar_get_words_count(handle, &r.words), 0);
    EXPECT_EQ(zar_get_text_percent(handle, &r.percent), 0);
    using Get = int (*)(zar_expert_handle*, zar_signature*);
    for (auto [get, out] : {std::pair<Get, std::string*>{zar_get_kind10_signature, &r.kind10},
                            std::pair<Get, std::string*>{zar_get_kind11_signature, &r.kind11}}) {
        zar_signature slot = {0, nullptr};
        EXPECT_EQ(get(handle, &slot), 0);
        // The caller owns the signature buffer, so it is copied by its length and freed here. A
        // null pointer leaves the string empty, just as a signature of length 0 would.
        if (slot.data != nullptr) {
            out->assign(reinterpret_cast<const char*>(slot.data), slot.length);
            VEXFree(A(), slot.data);
        }
    }
    DestroyConfig(A(), config);
    zar_expert_destroy(A(), handle);
    return r;
}

TEST(RealImages, RenderedBannerIsTextAlsoThroughJpeg) {
    vextest::TempDir dir;
    const std::vector<uint8_t> png = osrtest::RenderBanner(dir);
    ASSERT_EQ(png.size(), size_t(osrtest::kBannerWidth * osrtest::kBannerHeight)) << "ImageMagick failed";
    const Result r = Recognise(png, osrtest::kBannerWidth, osrtest::kBannerHeight);
    EXPECT_TRUE(r.text);
    EXPECT_EQ(r.lines, 4u);
    EXPECT_EQ(r.words, 16u);
    EXPECT_GE(r.percent, 60u);
    // One digit per word: its letter count, but the last K, the last character contour found, is
    // not a candidate.
    EXPECT_EQ(r.kind10, "aa10" "3365" "4534" "4534" "4443");

    const std::vector<uint8_t> jpeg = osrtest::RenderBanner(dir, 90);
    ASSERT_EQ(jpeg.size(), png.size());
    const Result j = Recognise(jpeg, osrtest::kBannerWidth, osrtest::kBannerHeight);
    EXPECT_EQ(j.lines, r.lines);
    EXPECT_EQ(j.words, r.words);
}

TEST(RealImages, GradientAndNoiseAreNoText) {
    const int w = 400, h = 300;
    std::vector<uint8_t> gradient(size_t(w) * h);
    // The largest x + y is 698, which gives 698 * 255 / 700 = 254, so the ramp fits a byte without
    // wrapping.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            gradient[size_t(y) * w + x] = uint8_t((x + y) * 255 / (w + h));
    std::vector<uint8_t> noise(size_t(w) * h);
    // The fixed seed makes the noise the same in every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (uint8_t& p : noise)
        p = uint8_t(random());
    for (const auto* pixels : {&gradient, &noise}) {
        const Result r = Recognise(*pixels, w, h);
        EXPECT_FALSE(r.text);
        EXPECT_EQ(r.kind10, "");
        EXPECT_EQ(r.kind11, "");
    }
}

}  // namespace
