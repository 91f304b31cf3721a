/*
 * Drives TExtractor through its life: creation from option and format bits, feeding, markup
 * records, the output buffer, and the end in ProcessAndDestroy. The fixture joins a counting
 * allocator to a Deliveries object, which travels as the handler context and collects the text
 * handed out. After a test body the fixture demands that no block of its allocator is live. So a
 * test has to destroy its extractors, and free features left in a holder, before it returns. Two
 * tests refuse allocations on purpose and lean on that final count to show a leak.
 */
#include <gtest/gtest.h>

#include "Extractor.h"
#include "extractor_test_support.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"

namespace {

using libformat_test::Deliveries;
using libformat_test::Records;
using libformat_test::Feed;

class ExtractorTest : public ::testing::Test {
protected:
    // Hands a null from Create on to the caller, so the tests that refuse memory can look at it.
    // The context passed here must stay a Deliveries, since the handler casts it back to that type
    // without a check.
    TExtractor* Make(uint32_t options, uint32_t flags, FeaturesHolder* holder = nullptr) {
        TExtractor* e = TExtractor::Create(allocator_.get(), nullptr, options, flags, &out_, holder);
        if (e != nullptr) {
            e->SetTextHandler(&Deliveries::Handler);
        }
        return e;
    }
    void TearDown() override { EXPECT_EQ(allocator_.live_blocks(), 0u) << allocator_.LeakReport(); }

    vextest::CountingAllocator allocator_;
    Deliveries out_;
};

TEST_F(ExtractorTest, FormatFlagsChooseTheExtractors) {
    struct Case {
        uint32_t flags;
        FeaturesHolder* holder;
        std::string content;
        // Expected from both feeds, since the same content goes in twice.
        int16_t result;
        int64_t format;
        // Can differ from what was passed: 0x00 is reported as 0xFF, and 0x180 loses its high bit
        // and is reported as 0x80.
        uint32_t reported_flags;
        // 8 when the reported flags contain 0x01, otherwise 7, however few other bits are set.
        int16_t count;
    };
    AllocatedObject<Features::IFormatFeaturesFactory> factory = CreateFormatFeaturesFactory(allocator_.get());
    FeaturesHolder holder{factory.get(), allocator_.get()};
    // The two damaged PDF rows differ only in the holder: without one the result is TE_NOTHING and
    // format 0, with one it is 0 and format 64.
    const Case cases[] = {
        {0x05, nullptr, "plain words", 0, 1, 0x05, 8},
        {0x02, nullptr, "plain words", TE_NOTHING, 0, 0x02, 7},
        {0x40, nullptr, "%PDF-1.4 damaged", TE_NOTHING, 0, 0x40, 7},
        {0x40, &holder, "%PDF-1.4 damaged", 0, 64, 0x40, 7},
        {0x00, nullptr, "plain words", 0, 1, 0xFF, 8},
        {0x180, nullptr, "<bold>x</bold>", 0, 1, 0x80, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        TExtractor* e = Make(0, c.flags, c.holder);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->GetFormatFlags(), c.reported_flags);
        EXPECT_EQ(e->GetExtractorCount(), c.count);
        EXPECT_EQ(Feed(e, c.content), c.result);
        EXPECT_EQ(Feed(e, c.content), c.result);
        EXPECT_EQ(e->GetFormat(), c.format);
        EXPECT_EQ(TExtractor::ProcessAndDestroy(e, nullptr, 0), 0);
    }
    EXPECT_EQ(holder.pdf, nullptr);  // a damaged PDF leaves the holder as it was
    // Features put into a holder outlive the extractors, so they are given back here, to the
    // allocator the holder recorded, before the teardown counts blocks.
    AllocatedObject<Features::IHtmlFeatures>::Destroy(holder.html, holder.html_allocator);
}

// The two masks differ only in bit 0x01. Without it the table has one place fewer and the rest
// move down by one: HTML goes from 2 to 1 and the last filled place from 7 to 6, so place 7 is
// then outside the table and answers null.
TEST_F(ExtractorTest, TablePlacesFollowTheFlags) {
    TExtractor* with_txt = Make(0, 0xFF);
    TExtractor* without = Make(0, 0xFE);
    EXPECT_NE(with_txt->GetExtractorAt(0), nullptr);
    EXPECT_EQ(with_txt->GetExtractorAt(1), nullptr);
    EXPECT_NE(with_txt->GetExtractorAt(2), nullptr);  // the HTML place
    EXPECT_NE(without->GetExtractorAt(1), nullptr);
    EXPECT_NE(with_txt->GetExtractorAt(7), nullptr);
    EXPECT_EQ(with_txt->GetExtractorAt(6), nullptr);  // PDF needs a features holder
    EXPECT_EQ(without->GetExtractorAt(0), nullptr);
    EXPECT_NE(without->GetExtractorAt(6), nullptr);
    EXPECT_EQ(without->GetExtractorAt(7), nullptr);
    TExtractor::ProcessAndDestroy(with_txt, nullptr, 0);
    TExtractor::ProcessAndDestroy(without, nullptr, 0);
}

TEST_F(ExtractorTest, HtmlFeaturesAreMadeForEachExtractorAndTheOldOnesFreed) {
    AllocatedObject<Features::IFormatFeaturesFactory> factory = CreateFormatFeaturesFactory(allocator_.get());
    // A second allocator keeps the features apart from the extractors' own blocks, so the count at
    // the end speaks of features alone.
    vextest::CountingAllocator features_allocator;
    FeaturesHolder holder{factory.get(), features_allocator.get()};
    TExtractor* first = Make(0, 0x05, &holder);
    Features::IHtmlFeatures* made = holder.html;
    ASSERT_NE(made, nullptr);
    // The tag marks the first object: had the second Make kept it, TagCount would be 1 and not 0.
    // Comparing pointers would prove less, because a freed address can be handed out again. The
    // pointer must not be used after the next Make.
    made->AddTag("p", 0);
    TExtractor* second = Make(0, 0x04, &holder);
    EXPECT_NE(holder.html, nullptr);
    EXPECT_EQ(holder.html->TagCount(), 0u);
    EXPECT_EQ(holder.html_allocator, features_allocator.get());
    TExtractor::ProcessAndDestroy(first, nullptr, 0);
    TExtractor::ProcessAndDestroy(second, nullptr, 0);
    AllocatedObject<Features::IHtmlFeatures>::Destroy(holder.html, holder.html_allocator);
    // Only the second object was destroyed by hand, so zero also shows that the first was freed
    // when the second replaced it.
    EXPECT_EQ(features_allocator.live_blocks(), 0u);
}

TEST_F(ExtractorTest, EmptyCallsAndDestruction) {
    EXPECT_EQ(TExtractor::ProcessAndDestroy(nullptr, nullptr, 0), TE_NULL_EXTRACTOR);
    TExtractor* e = Make(0, 0x01);
    // A null pointer with a length, like an empty text, is answered with TE_NOTHING and causes no
    // delivery.
    EXPECT_EQ(e->Process(nullptr, 5), TE_NOTHING);
    EXPECT_EQ(Feed(e, ""), TE_NOTHING);
    EXPECT_TRUE(out_.texts.empty());
    // Destruction with an empty last piece gives 0, unlike Process, which answers TE_NOTHING to
    // empty input.
    EXPECT_EQ(TExtractor::ProcessAndDestroy(e, reinterpret_cast<const uint8_t*>(""), 0), 0);

    e = Make(0, 0x01);
    // The last piece is processed before the extractor goes, so its ten bytes still reach the
    // handler.
    EXPECT_EQ(TExtractor::ProcessAndDestroy(e, reinterpret_cast<const uint8_t*>("last words"), 10), 0);
    EXPECT_EQ(out_.texts, std::vector<std::string>{"last words"});
}

TEST_F(ExtractorTest, MarkupPositionsCountEverythingDelivered) {
    TExtractor* e = Make(TE_OPT_ONE_STEP, 0x01);
    ASSERT_EQ(Feed(e, "0123456789"), 0);
    EXPECT_EQ(e->GetTokens(), nullptr);
    // The position is relative to the text delivered so far: 10 characters plus 2 gives 12.
    ASSERT_EQ(e->AddMarkup(kMarkupLink, 2, 0), 0);
    std::vector<MarkupRecord> records = Records(e);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(uint64_t(records[0].position), 12u);
    EXPECT_EQ(uint64_t(records[0].value), kMarkupLast);

    // The link starts at offset 3 and ends at 12 in this piece; with the 10 characters before it
    // that makes 13 and 22.
    ASSERT_EQ(Feed(e, "ab www.x.org"), 0);
    records = Records(e);
    ASSERT_EQ(records.size(), 3u);
    // The end mark has moved on to the newest record. Records() stops at that mark, so a stale one
    // here would hide the two link records.
    EXPECT_EQ(uint64_t(records[0].value), 0);
    EXPECT_EQ(uint64_t(records[1].code), kMarkupLink);
    EXPECT_EQ(uint64_t(records[1].position), 13u);
    EXPECT_EQ(uint64_t(records[2].code), kMarkupLink | kMarkupClosing);
    EXPECT_EQ(uint64_t(records[2].position), 22u);
    EXPECT_EQ(uint64_t(records[2].value), kMarkupLast);
    EXPECT_EQ(e->GetDelivered(), 22u);

    // The closing bit is shown as a slash and not as part of the code, so the opening and closing
    // records both print 0x9.
    vextest::LogCapture log(VEX_LOG_FLOOD);
    e->LogMarkup("t");
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"TExtractor::LogMarkup [t]", "TExtractor::LogMarkup [t] <0x9 pos=12>",
                                                     "TExtractor::LogMarkup [t] <0x9 pos=13>",
                                                     "TExtractor::LogMarkup [t] </0x9 pos=22>",
                                                     "TExtractor::LogMarkup [t] cnt=3"}));
    TExtractor::ProcessAndDestroy(e, nullptr, 0);
}

TEST_F(ExtractorTest, WithoutOneStepOptionTheExtractorStaysAndLinksAreNotMarked) {
    TExtractor* e = Make(0, 0x81);
    ASSERT_EQ(Feed(e, "see www.x.org"), 0);  // enriched detects first and keeps the content
    ASSERT_EQ(Feed(e, "more"), 0);
    EXPECT_EQ(e->GetTokens(), nullptr);
    EXPECT_EQ(out_.texts, (std::vector<std::string>{"see www.x.org", "more"}));
    TExtractor::ProcessAndDestroy(e, nullptr, 0);
}

TEST_F(ExtractorTest, RefusedMemoryAtCreationGivesNull) {
    // Refuses the first to the eleventh allocation in turn. A round may end with or without an
    // extractor, so its outcome is not asserted; the check is the block count in TearDown.
    for (uint64_t n = 1; n < 12; ++n) {
        allocator_.FailNth(n);
        TExtractor* e = Make(0, 0xFF);
        if (e != nullptr) {
            TExtractor::ProcessAndDestroy(e, nullptr, 0);
        }
    }
    allocator_.FailAll();
    EXPECT_EQ(Make(0, 0xFF), nullptr);
    allocator_.FailNone();
}

TEST_F(ExtractorTest, RefusedMemoryWhileParsingGivesFailureAndLeaksNothing) {
    // The bytes at 24 and 28 hold 128 and 136, the offsets where the eight bytes appended below
    // begin and end. Change the header size or the text and both must follow.
    std::string word(128, '\0');
    word[0] = static_cast<char>(0xEC);
    word[1] = static_cast<char>(0xA5);
    word[11] = 0x10;
    word[24] = static_cast<char>(128);
    word[28] = static_cast<char>(128 + 8);
    // The length is given because the literal contains zero bytes; without it the string would end
    // after the first letter.
    word += std::string("a\0\r\0b\0\r\0", 8);
    const std::string contents[] = {"plain text www.a.org and more", "{\\rtf1 x\\par y}", word, "a\r\n\r\nb"};
    const uint32_t flags[] = {0x01, 0x08, 0x20, 0x80};
    for (int k = 0; k < 4; ++k) {
        for (uint64_t n = 1; n < 8; ++n) {
            TExtractor* e = Make(TE_OPT_ONE_STEP, flags[k]);
            ASSERT_NE(e, nullptr);
            // Armed only after creation and lifted before destruction, so the refusal can strike
            // nothing but the parsing. Zero is an accepted result because a short text may need
            // fewer than n allocations.
            allocator_.FailNth(n);
            const int16_t result = Feed(e, contents[k]);
            allocator_.FailNone();
            EXPECT_TRUE(result == 0 || result == TE_FAILED || result == TE_END_OF_DOCUMENT) << result;
            TExtractor::ProcessAndDestroy(e, nullptr, 0);
        }
    }
}

TEST_F(ExtractorTest, OutputRoomIsKeptAndLargeBuffersGivenBack) {
    TExtractor* e = Make(0, 0x01);
    // A small request still gets a large buffer: length 10, but capacity above 16384.
    e->ResetOutput(10);
    EXPECT_EQ(e->Output().Length(), 10);
    EXPECT_GT(e->Output().Capacity(), 16384);
    EXPECT_EQ(e->Output().Data()[5], 0);
    e->ResetOutput(3 << 20);
    EXPECT_GT(e->Output().Capacity(), 3 << 20);
    // Falling back to 100 gives up the buffer of three mebibytes, as the capacity is below one
    // mebibyte again.
    e->ResetOutput(100);
    EXPECT_LT(e->Output().Capacity(), 1 << 20);
    EXPECT_EQ(e->Output().Length(), 100);
    e->AppendChar('x');
    // A zero character is not appended, so the two calls take the length from 100 to 101 only.
    e->AppendChar(0);
    EXPECT_EQ(e->Output().Length(), 101);
    TExtractor::ProcessAndDestroy(e, nullptr, 0);
}

}  // namespace
