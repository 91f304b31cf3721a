/*
 * Checks the small building blocks that the URL mask code rests on: trace output, error types and
 * the bit-packed integer array. The trace cases swap the global sink, so each must leave a null
 * logger behind for the cases that run later. The array cases write values at each width from 1 to
 * 31 and read them back, then let the packing function choose the width itself.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "um/bit_packed_array.h"
#include "um/error.h"
#include "um_test_support.h"

namespace {

using um::intl::BitPackedArray;

TEST(UrlMasksTrace, StdoutPrefixesByLevel) {
    um::UseStdoutTraceLogger();
    testing::internal::CaptureStdout();
    um::TraceLine(um::kTraceWarning, "DB Load: the category link ", 3, " is broken");
    um::TraceLine(um::kTraceDebug, "d");
    // A level without a prefix of its own is still printed, under the INF prefix.
    um::TraceLine(7, "seven");
    um::TraceLine(um::kTraceInfo, "i");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "WRN: DB Load: the category link 3 is broken\nDBG: d\nINF: seven\nINF: i\n");
    // The sink is process-wide; without this reset, later tests would go on tracing to stdout.
    um::SetTraceLogger(std::make_shared<um::NullLogger>());
}

TEST(UrlMasksTrace, MessageKeepsTheSinkItStartedWith) {
    umtest::Recorded first;
    um::TraceMessage message(um::GlobalTraceChannel(), um::kTraceInfo);
    auto second = std::make_shared<umtest::RecordingLogger>();
    um::SetTraceLogger(second);
    // The byte must print as the number 7 and not as a control character, and the wide text must
    // arrive as UTF-8.
    message << "n=" << uint8_t{7} << L" \u00e9\U0001F600";
    message.Flush();
    message << "again";
    message.Flush();
    EXPECT_TRUE(second->lines.empty());
    EXPECT_EQ(first.lines(), (std::vector<umtest::Line>{{0, "n=7 \xC3\xA9\xF0\x9F\x98\x80"}, {0, "again"}}));
}

TEST(UrlMasksErrors, CodesAndTexts) {
    EXPECT_STREQ(um::OutOfRangeError().what(), "out of range");
    const um::db::Error e(4, "no url masks attached");
    EXPECT_EQ(e.code(), 4);
    EXPECT_STREQ(e.what(), "no url masks attached");
    EXPECT_EQ(um::intl::FileIOError(2).code(), 2);
    EXPECT_STREQ(um::intl::FileIOError(2).what(), "");
}

TEST(BitPackedArray, EveryWidthReadsBackAcrossWordEdges) {
    for (uint32_t w = 1; w <= 31; ++w) {
        const uint32_t mask = (uint32_t{1} << w) - 1;
        const uint32_t count = 70;  // enough for every width to straddle words
        BitPackedArray array(w, mask, count);
        // The bits are rounded up to whole 32-bit words: width 31 takes 31 * 70 = 2170 bits, so
        // (2170 + 31) / 32 gives 68 words.
        ASSERT_EQ(array.words().size(), (w * count + 31) / 32) << w;
        auto value = [&](uint32_t i) { return (i * 2654435761u ^ (i << 3)) & mask; };
        for (uint32_t i = 0; i < count; ++i) array.Set(i, value(i));
        // A rewrite must not disturb the neighbours.
        array.Set(count / 2, ~value(count / 2) & mask);
        for (uint32_t i = 0; i < count; ++i) {
            // The middle element was overwritten with its complement, which differs in every bit
            // of the width, so a leftover old bit would show.
            const uint32_t want = i == count / 2 ? (~value(i) & mask) : value(i);
            ASSERT_EQ(array.Get(i), want) << "width " << w << " element " << i;
        }
    }
}

TEST(BitPackedArray, PackPicksTheWidthOfTheLargestValue) {
    struct Case {
        std::vector<uint32_t> values;
        uint32_t width;
    };
    for (const auto& c : std::vector<Case>{{{0, 0}, 0}, {{1}, 1}, {{3, 0}, 2}, {{4}, 3}, {{0x7FFFFFFF}, 31}}) {
        const auto array = BitPackedArray::Pack(c.values);
        EXPECT_EQ(array->width(), c.width);
        for (uint32_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(array->Get(i), c.values[i]);
    }
    const auto zero = BitPackedArray::Pack({0, 0, 0});
    // Width 0 stores no words at all, yet the count is kept and reads still return 0.
    EXPECT_TRUE(zero->words().empty());
    EXPECT_EQ(zero->count(), 3u);
    try {
        BitPackedArray::Pack({0x80000000u});
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "width requested is too large");
    }
    EXPECT_THROW(BitPackedArray(32, 0, 1), std::out_of_range);
}

}  // namespace
