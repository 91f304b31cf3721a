/*
 * Pins down the conversion between 32-bit code points and UTF-8, including the old forms of five
 * and six bytes for values up to 0x7FFFFFFF. The encode tests run each table row twice, once
 * writing and once measuring with a null target, and expect equal counts. The decode tests cover
 * the effect of the flags, then show that measuring can count more than writing stores. In both
 * directions a result of 0 stands for failure and for empty input alike.
 */
#include "oxa/system/wide_utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using oxa::Lenient;
using oxa::SkipBom;

// Builds the string byte by byte so that zero bytes stay in it, which a plain C string would end
// at.
std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// Encodes into a roomy target; also checks that measuring agrees with writing.
std::string Encode(const std::vector<uint32_t>& cps) {
    // Six bytes is the longest form of one code point. The extra byte keeps the target size above
    // zero even for an empty source.
    std::string out(cps.size() * 6 + 1, '\0');
    const size_t n = oxa::EncodeWideToUtf8(cps.data(), cps.size(), out.data(), out.size());
    EXPECT_EQ(n, oxa::EncodeWideToUtf8(cps.data(), cps.size(), nullptr, 0));
    out.resize(n);
    return out;
}

TEST(WideUtf8Test, EncodesEveryLengthClass) {
    struct Case {
        std::vector<uint32_t> source;
        std::string bytes;
    };
    // The rows sit on the edges between lengths: 0x7F takes one byte and 0x80 two, 0x1FFFFF takes
    // four and 0x200000 five. As an example, 0x20AC splits into the bit groups 0010, 000010 and
    // 101100, which gives E2 82 AC. The last row shows that a zero code point is written as a byte
    // and does not end the source.
    const Case cases[] = {
        {{0x41, 0xE9, 0x20AC, 0x1F600}, Bytes({0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80})},
        {{0x110000}, Bytes({0xF4, 0x90, 0x80, 0x80})},
        {{0x1FFFFF}, Bytes({0xF7, 0xBF, 0xBF, 0xBF})},
        {{0x200000}, Bytes({0xF8, 0x88, 0x80, 0x80, 0x80})},
        {{0x4000000}, Bytes({0xFC, 0x84, 0x80, 0x80, 0x80, 0x80})},
        {{0x7FFFFFFF}, Bytes({0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF})},
        {{0x0, 0xFEFF, 0x7F, 0x80, 0x7FF, 0x800}, Bytes({0x00, 0xEF, 0xBB, 0xBF, 0x7F, 0xC2, 0x80, 0xDF, 0xBF, 0xE0, 0xA0, 0x80})},
    };
    for (const auto& c : cases) EXPECT_EQ(Encode(c.source), c.bytes);
}

TEST(WideUtf8Test, EncodeFailsWithZero) {
    const uint32_t surrogate_last[] = {0x41, 0x42, 0xDC00};
    const uint32_t surrogate_first[] = {0xD800, 0x41};
    const uint32_t too_big[] = {0x80000000u};
    const uint32_t euro[] = {0x41, 0x20AC};
    char out[16];
    // One bad code point fails the whole call, even after two good ones, and measuring reports the
    // same failure.
    EXPECT_EQ(oxa::EncodeWideToUtf8(surrogate_last, 3, out, sizeof out), 0u);
    EXPECT_EQ(oxa::EncodeWideToUtf8(surrogate_last, 3, nullptr, 0), 0u);
    EXPECT_EQ(oxa::EncodeWideToUtf8(surrogate_first, 2, out, sizeof out), 0u);
    EXPECT_EQ(oxa::EncodeWideToUtf8(too_big, 1, out, sizeof out), 0u);
    EXPECT_EQ(oxa::EncodeWideToUtf8(euro, 0, out, sizeof out), 0u);
    EXPECT_EQ(oxa::EncodeWideToUtf8(nullptr, 2, out, sizeof out), 0u);
    // A size of 0 means measuring only together with a null target; with a real target it is
    // simply too small.
    EXPECT_EQ(oxa::EncodeWideToUtf8(euro, 2, out, 0), 0u);
    // The euro sign needs 3 bytes, and only 2 are left after the "A".
    EXPECT_EQ(oxa::EncodeWideToUtf8(euro, 2, out, 3), 0u);
    // One byte for "A" and three for the euro sign fill the target exactly, so no room for a
    // terminator is asked for.
    EXPECT_EQ(oxa::EncodeWideToUtf8(euro, 2, out, 4), 4u);
}

TEST(WideUtf8Test, FlaggedEncodeSkipsWhatFlagsAllow) {
    struct Case {
        std::vector<uint32_t> source;
        uint32_t flags;
        std::string bytes;  // empty: the call fails
    };
    // Lenient drops a bad code point without putting a replacement in its place. The byte order
    // mark is a valid code point, so it is dropped only under SkipBom, and the last row needs both
    // flags to leave just "C".
    const Case cases[] = {
        {{0x41, 0xD800, 0x42}, Lenient, "AB"},
        {{0x41, 0xD800, 0x42}, 0, ""},
        {{0x41, 0x80000000u, 0x42}, Lenient, "AB"},
        {{0xFEFF, 0x41}, SkipBom, "A"},
        {{0xFEFF, 0x41}, 0, Bytes({0xEF, 0xBB, 0xBF, 0x41})},
        {{0xFEFF, 0xDFFF, 0x43}, Lenient | SkipBom, "C"},
    };
    for (const auto& c : cases) {
        std::string out(16, '\0');
        const size_t n = oxa::EncodeWideToUtf8Flags(c.source.data(), c.source.size(), out.data(),
                                                    out.size(), c.flags);
        // When encoding, measuring already leaves out what the flags drop, so the count is exact.
        // Decoding differs, as DecodeCountsWithoutDroppingAndFailsOnFullTarget shows.
        EXPECT_EQ(n, oxa::EncodeWideToUtf8Flags(c.source.data(), c.source.size(), nullptr, 0, c.flags));
        EXPECT_EQ(out.substr(0, n), c.bytes) << "flags " << c.flags;
    }
}

TEST(WideUtf8Test, DecodesAndFlagsTable) {
    struct Case {
        std::string source;
        uint32_t flags;
        std::vector<uint32_t> stored;  // empty: the call fails
    };
    // After a broken sequence, lenient decoding drops the lead byte and looks at the next byte
    // afresh. In E2 41 82 42 the 41 is therefore kept as "A", the stray 82 is dropped and 42 is
    // kept. The strict rows also fix which lead bytes are refused: F5 fails, while F6 80 80 80
    // gives 6 << 18, which is 0x180000.
    const Case cases[] = {
        {Bytes({0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}), 0, {0x41, 0xE9, 0x20AC, 0x1F600}},
        {Bytes({0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}), 0, {0x7FFFFFFF}},
        {Bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), 0, {0x200000}},
        {Bytes({0xEF, 0xBB, 0xBF, 0x41}), SkipBom, {0x41}},
        {Bytes({0xEF, 0xBB, 0xBF, 0x41}), 0, {0xFEFF, 0x41}},
        {Bytes({0x41, 0x80, 0x42}), 0, {}},
        {Bytes({0x41, 0x80, 0x42}), Lenient, {0x41, 0x42}},
        {Bytes({0xC0, 0x80}), 0, {}},                           // refused lead byte
        {Bytes({0xC0, 0x80, 0x41}), Lenient, {0x00, 0x41}},     // overlong accepted when lenient
        {Bytes({0xE0, 0x80, 0x80}), 0, {0x00}},                 // other overlong forms are accepted
        {Bytes({0xF5, 0x80, 0x80, 0x80}), 0, {}},
        {Bytes({0xF6, 0x80, 0x80, 0x80}), 0, {0x180000}},
        {Bytes({0xFE, 0x41}), Lenient, {0x41}},
        {Bytes({0x41, 0xE2, 0x82}), 0, {}},                     // cut off
        {Bytes({0x41, 0xE2, 0x82}), Lenient, {0x41}},
        {Bytes({0xE2, 0x41, 0x82, 0x42}), Lenient, {0x41, 0x42}},
        {Bytes({0xED, 0xA0, 0x80, 0x41}), 0, {}},               // surrogate
        {Bytes({0xED, 0xA0, 0x80, 0x41}), Lenient, {0x41}},
    };
    for (const auto& c : cases) {
        // The filler makes an element that was counted but not written show up in the comparison.
        // After a failure, resizing to 0 leaves the empty vector that the table expects.
        std::vector<uint32_t> out(16, 0xDEADu);
        const size_t n = oxa::DecodeUtf8ToWideFlags(c.source.data(), c.source.size(), out.data(),
                                                    out.size(), c.flags);
        out.resize(n);
        EXPECT_EQ(out, c.stored) << "case of " << c.source.size() << " bytes, flags " << c.flags;
    }
}

TEST(WideUtf8Test, DecodeCountsWithoutDroppingAndFailsOnFullTarget) {
    // Holds a byte order mark, a surrogate and "A". Measuring counts all three although the flags
    // drop two, so the measured size is an upper bound and the count from the writing call is the
    // one to use.
    const std::string bom_surrogate = Bytes({0xEF, 0xBB, 0xBF, 0xED, 0xA0, 0x80, 0x41});
    EXPECT_EQ(oxa::DecodeUtf8ToWideFlags(bom_surrogate.data(), bom_surrogate.size(), nullptr, 0,
                                         Lenient | SkipBom), 3u);
    uint32_t out[3];
    EXPECT_EQ(oxa::DecodeUtf8ToWideFlags(bom_surrogate.data(), bom_surrogate.size(), out, 3,
                                         Lenient | SkipBom), 1u);
    EXPECT_EQ(out[0], 0x41u);

    const std::string abc = "abc";
    // A target that fills up gives 0, not the two code points that fitted.
    EXPECT_EQ(oxa::DecodeUtf8ToWideFlags(abc.data(), 3, out, 2, 0), 0u);
    EXPECT_EQ(oxa::DecodeUtf8ToWideFlags(abc.data(), 3, out, 3, 0), 3u);
    EXPECT_EQ(oxa::DecodeUtf8ToWideFlags(abc.data(), 0, out, 3, 0), 0u);
    EXPECT_EQ(oxa::DecodeUtf8ToWideFlags(nullptr, 3, out, 3, 0), 0u);
    EXPECT_EQ(oxa::DecodeUtf8ToWideFlags(abc.data(), 3, out, 0, 0), 0u);
}

}  // namespace
