/*
 * Covers the text side of the extractors: finding links in plain text, passing text through a
 * charset conversion, and reducing enriched text to its words. The link tests run WordSplitter
 * directly, while the others feed a whole TExtractor and look at what its handler received. A fake
 * transcoder registered in the context records the last request and counts releases, so a test can
 * check both the delivered text and the conversion asked for.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TextExtractors.h"
#include "WordSplitter.h"
#include "extractor_test_support.h"
#include "format_limits.h"
#include "testing/engine/context_builder.h"
#include "testing/engine/counting_allocator.h"
#include "testing/transcode/fake_transcoder.h"

namespace {

using libformat_test::Deliveries;
using libformat_test::Feed;

// Results are start and end offsets into the text, with the end not included, so they are turned
// into strings here while the splitter still exists.
std::vector<std::string> Links(int mode, const std::string& text) {
    vextest::CountingAllocator allocator;
    WordSplitter splitter(allocator.get());
    splitter.Init(allocator.get(), mode);
    splitter.Split(text.data(), text.size());
    std::vector<std::string> links;
    for (int64_t i = 0; i < splitter.Results().size(); ++i) {
        const SplitResult& r = splitter.Results().data()[i];
        links.push_back(text.substr(static_cast<size_t>(r.start), static_cast<size_t>(r.end - r.start)));
    }
    return links;
}

TEST(WordSplitter, FindsLinks) {
    using V = std::vector<std::string>;
    struct Case {
        int mode;
        std::string text;
        V links;
    };
    const Case cases[] = {
        {0, "see http://ex.com/a.", V{"http://ex.com/a"}},
        {0, "http://ex.com/a, next", V{"http://ex.com/a"}},
        {1, "http://ex.com/a, next", V{"http://ex.com/a, next"}},
        {1, "www.a.b c ", V{"www.a.b c"}},
        {0, "www.a.b c", V{"www.a.b"}},
        {0, "mailto:", V{}},
        {0, "go http://", V{}},
        {0, "xwww.y", V{"www.y"}},
        {0, "wwww.x", V{}},
        {0, "HTTP:\\\\x", V{"HTTP:\\\\x"}},
        {0, "ftp.host.org and https://s.org/p?q=1", V{"ftp.host.org", "https://s.org/p?q=1"}},
        {0, "www.a\xC2\xA0tail", V{"www.a"}},
        {1, "www.a\xC2\xA0tail", V{"www.a\xC2\xA0tail"}},
        {0, "<www.a.b>", V{"www.a.b"}},
        {0, "", V{}},
        {0, "write mailto:a@b.c or file://x/y and FTPs://z", V{"mailto:a@b.c", "file://x/y", "FTPs://z"}},
        {1, "(see www.a.org/[1])", V{"www.a.org/[1])"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Links(c.mode, c.text), c.links);
    }
}

TEST(WordSplitter, ReusedAcrossTextsAndFreesEverything) {
    vextest::CountingAllocator allocator;
    {
        WordSplitter splitter(allocator.get());
        splitter.Init(allocator.get(), 0);
        std::string text;
        for (int i = 0; i < 100; ++i) text += "www.a" + std::to_string(i) + ".org ";
        splitter.Split(text.data(), text.size());
        EXPECT_EQ(splitter.Results().size(), 100);
        splitter.Results().Clear();
        // Offsets count from the start of the new text, so the end is 5 however long the earlier
        // text was.
        splitter.Split("www.z", 5);
        ASSERT_EQ(splitter.Results().size(), 1);
        EXPECT_EQ(splitter.Results().data()[0].end, 5);
    }
    EXPECT_EQ(allocator.live_blocks(), 0u);
    allocator.FailFrom(3);
    // The constructor is outside EXPECT_THROW and has to get through; the refusal must strike in
    // Init.
    WordSplitter splitter(allocator.get());
    EXPECT_THROW(splitter.Init(allocator.get(), 1), VEXErrorException);
    allocator.FailNone();
}

class PlainTextTest : public ::testing::Test {
protected:
    TExtractor* Make(uint32_t options, uint32_t flags) {
        TExtractor* e = TExtractor::Create(allocator_.get(), context_.get(), options, flags, &out_, nullptr);
        e->SetTextHandler(&Deliveries::Handler);
        return e;
    }
    void TearDown() override { EXPECT_EQ(allocator_.live_blocks(), 0u) << allocator_.LeakReport(); }

    vextest::CountingAllocator allocator_;
    vextest::FakeTranscoder transcoder_;
    vextest::ContextBuilder builder_{allocator_.get()};
    // Uses transcoder_ and builder_ in its initializer, so both must stay declared above it.
    vextest::ContextBuilder& context_ =
        builder_.Interface(TRANSCODE_INTERFACE_ID, transcoder_.as_registered());
    Deliveries out_;
};

TEST_F(PlainTextTest, OneStepTakesAtMostOneMebibyte) {
    TExtractor* e = Make(0, TE_FORMAT_TXT);
    // Twice the limit goes in, one delivery of exactly the limit comes out, and nothing remains:
    // the second half is dropped and not kept for a later call.
    const std::string big(2 * kMaxPlainTextStep, 'a');
    EXPECT_EQ(Feed(e, big), 0);
    ASSERT_EQ(out_.texts.size(), 1u);
    EXPECT_EQ(out_.texts[0].size(), kMaxPlainTextStep);
    EXPECT_EQ(e->GetRemaining(), 0u);
    TExtractor::ProcessAndDestroy(e, nullptr, 0);
}

TEST_F(PlainTextTest, ConversionRequestAndKoi8Fixups) {
    // The source charset id sits in the same word as the option bits, so 13 turns up as from_id.
    // Without TE_OPT_UTF8_OUTPUT the target is 4.
    TExtractor* e = Make(TE_OPT_CONVERT | 13, TE_FORMAT_TXT);
    EXPECT_EQ(Feed(e, "a\x81\x85z"), 0);
    // On the way from 13 to 4, byte 0x81 ends up as 0xA6 and 0x85 as a hyphen, while the letters
    // stay.
    EXPECT_EQ(out_.texts, std::vector<std::string>{"a\xA6-z"});
    const transcode_request_t& request = transcoder_.last_request();
    EXPECT_EQ(request.from_id, 13);
    EXPECT_EQ(request.to_id, 4);
    EXPECT_EQ(request.flags & TRANSCODE_DETECT, 0u);
    EXPECT_EQ(request.substitution, nullptr);
    EXPECT_EQ(transcoder_.release_calls(), 1);
    TExtractor::ProcessAndDestroy(e, nullptr, 0);

    out_.texts.clear();
    // No id is given this time, so the request names 4 as the source and also asks for detection.
    // The substitution expected below is U+FFFD in UTF-8.
    e = Make(TE_OPT_REPLACEMENT | TE_OPT_UTF8_OUTPUT | TE_OPT_DETECT, TE_FORMAT_TXT);
    EXPECT_EQ(Feed(e, "\x81"), 0);
    EXPECT_EQ(out_.texts, std::vector<std::string>{"\x81"});  // no fix-ups on the way to UTF-8
    EXPECT_EQ(transcoder_.last_request().from_id, 4);
    EXPECT_EQ(transcoder_.last_request().to_id, 22);
    EXPECT_NE(transcoder_.last_request().flags & TRANSCODE_DETECT, 0u);
    EXPECT_STREQ(transcoder_.last_request().substitution, "\xEF\xBF\xBD");
    TExtractor::ProcessAndDestroy(e, nullptr, 0);
}

TEST_F(PlainTextTest, FailedConversionDeliversTheBytesAsTheyCame) {
    TExtractor* e = Make(TE_OPT_CONVERT | 5, TE_FORMAT_TXT);
    transcoder_.Script({3, 1, true});
    EXPECT_EQ(Feed(e, "caf\xE9"), 0);
    EXPECT_EQ(out_.texts, std::vector<std::string>{"caf\xE9"});
    // A failed conversion must be released once too, just like a successful one. The caller still
    // sees result 0.
    EXPECT_EQ(transcoder_.release_calls(), 1);
    TExtractor::ProcessAndDestroy(e, nullptr, 0);
}

TEST_F(PlainTextTest, EnrichedText) {
    struct Case {
        std::string in, out;
    };
    // A run of line breaks loses one: a single CRLF becomes a space, two become one CRLF, three
    // become two. Inside nofill they stay as they are, and a lone LF is not touched. "<<" stands
    // for one "<", param content is dropped whatever the case of its tag, and a tag cut off by the
    // end of the text vanishes.
    const Case cases[] = {
        {"a\r\nb", "a b"},
        {"a\r\n\r\nb", "a\r\nb"},
        {"a\r\n\r\n\r\nb", "a\r\n\r\nb"},
        {"<bold>x</bold>", "x"},
        {"<<x", "<x"},
        {"a<param>dropped</param>b", "ab"},
        {"<nofill>a\r\nb</nofill>", "a\r\nb"},
        {"a\r\n<bold>b", "a b"},
        {"end\r\n\r\n", "end\r\n"},
        {"cut<bold", "cut"},
        {"lone\nLF", "lone\nLF"},
        {"<PARAM>x</Param>y", "y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        out_.texts.clear();
        // A new extractor for each case keeps an unclosed tag, as in "a\r\n<bold>b", from
        // affecting the next one.
        TExtractor* e = Make(0, TE_FORMAT_ENRICHED);
        EXPECT_EQ(Feed(e, c.in), 0);
        // Compared as one string, so the test does not depend on how the text is split into
        // deliveries.
        EXPECT_EQ(out_.Joined(), c.out);
        TExtractor::ProcessAndDestroy(e, nullptr, 0);
    }
}

}  // namespace
