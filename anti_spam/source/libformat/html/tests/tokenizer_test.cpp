/*
 * Checks the HTML tokenizer together with its entity decoder, attribute list and reader classes.
 * Most tests feed a small page through Run, where one Recorder takes both events and errors, and
 * compare the resulting line with a literal. Others send tags and errors into a features object
 * and read them back, or call the helpers directly. Memory comes from a counting allocator, and
 * several tests end by expecting no live blocks.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "DIdavo/VEXError.h"
#include "HtmlTokenizer.h"
#include "html_test_support.h"
#include "testing/engine/counting_allocator.h"
#include "testing/transcode/fake_transcoder.h"

namespace {

using html_test::Recorder;

class TokenizerTest : public ::testing::Test {
protected:
    void SetUp() override { decoder_.Init(&codepage_, allocator_.get()); }
    // decoder_ is still alive here, so a block it kept from the allocator would also fail this
    // check.
    void TearDown() override { EXPECT_EQ(allocator_.live_blocks(), 0u) << allocator_.LeakReport(); }

    // The recorder is passed twice, as reader and as error handler, which puts errors at their
    // place among the events. A new tokenizer for each input keeps state from leaking between
    // cases.
    std::string Run(const std::string& html) {
        Recorder r;
        zel::HtmlTokenizer tokenizer(allocator_.get(), &decoder_);
        const auto* p = reinterpret_cast<const uint8_t*>(html.data());
        tokenizer.Tokenize(p, p + html.size(), &r, &r);
        return r.Take();
    }

    vextest::CountingAllocator allocator_;
    vextest::FakeTranscoder codepage_;
    zel::HtmlEntityDecoder decoder_;
};

// An error code is followed directly by the next event, so "!20:> b|" reads as error 2 and then a
// run of mode 0. In the title="x&y>z" case the value stops at x and the tag ends at the first >,
// which leaves the z, the quote and the last > as text.
TEST_F(TokenizerTest, EventsAndErrorsInOrder) {
    // Inputs are std::string because two of them hold a zero byte. They are built with an explicit
    // length, since a plain literal would be cut at the zero.
    const struct {
        std::string in;
        std::string events;
    } cases[] = {
        {"a > b", "0:a |!20:> b|"},
        {"<>", "!7"},
        {"</>", "!7"},
        {"</  >", "!6!7"},
        {"</ p>", "!6!7"},
        {"<a href=x <b>", "<a href=x>!1[a href x]<b>"},
        {"<img src=\"a>b\">", "<img src=a>b>"},
        {"<img alt=\"one\r\ntwo\">", "<img alt=onetwo>"},
        {"<p title=\"x&y>z\">", "<p title=x>0:z\"|!20:>|"},
        {"<input disabled>", "<input disabled=>"},
        {"<a x y=1>", "<a x= y=1>"},
        {"<br/>", "<br>"},
        {"< b>", "<b>"},
        {"text<div", "0:text|!5[div]"},
        {"<a href=\"x", "!4!5[a]"},
        {"<SCRIPT>if (a<b) x();</Script >after", "<SCRIPT></script>0:after|"},
        {"<script>a</scriptx></ script\t junk>b", "<script></script>0:b|"},
        {"<script>never closed <p>", "<script>"},
        {"<!-->x", "0:x|"},
        {"<!DOCTYPE html>x", "0:x|"},
        {"<!-xy", "0:y|"},
        {"<!-- a-b -->", "1: a-b |"},
        {"<!--a--!b-->", "1:a--!b|"},
        {std::string("a\0b", 3), "0:a|!80:b|"},
        {std::string("<a\0b>", 5), "!8<ab>"},
        {"</a/b>", "!3[a]</ab>"},
        {"<a <b>", "<a>!1[a]<b>"},
        {"<a><", "<a>!5[]"},
        {"<p class=a&amp;b id='&lt;'>", "<p class=a&b id=<>"},
        {"<p v=&#65;x>", "<p v=Ax>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Run(c.in), c.events) << c.in;
    }
}

// Decoded characters arrive in mode 2 and plain ones in mode 0. Code points keep their low 16
// bits: 0x1F600 becomes 0xF600, written EF 98 80. In the long number the first 11 bytes are "&#"
// and nine nines, and 999999999 is 0x3B9AC9FF, whose low half 0xC9FF gives EC A7 BF. A surrogate
// gives no output, and neither does an entity cut off by the end of the page.
TEST_F(TokenizerTest, TextEntities) {
    const struct {
        std::string in;
        std::string events;
    } cases[] = {
        {"&#65;&#x41;", "2:AA|"},
        {"&#X41;", "0:&#X41;|"},
        {"&#0;", "0:&#0|"},
        {"&foo;", "0:&foo|"},
        {"&AMP;", "2:&|"},
        {"x &amp y", "0:x |2:&|0: y|"},
        {"&Agrave;&agrave;", "2:\xC3\x80\xC3\xA0|"},
        {"&shy;x", "0:x|"},
        {"&nbsp;", "2: |"},
        {"&#8364;", "2:\xE2\x82\xAC|"},
        {"&#x1F600;", "2:\xEF\x98\x80|"},
        {"&#xD800;x", "0:x|"},
        {"&#99999999999999999999999;", "2:\xEC\xA7\xBF|0:99999999999999;|"},  // cut at 11 bytes, then read
        {"&abcdefghijk;", "0:&abcdefghijk;|"},
        {"&amp", ""},
        {"a&<b>", "0:a&|<b>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Run(c.in), c.events) << c.in;
    }
}

TEST_F(TokenizerTest, ErrorsReaderContext) {
    // The context of a markup error is the token and each attribute name and value after a space.
    AllocatedObject<Features::IFormatFeaturesFactory> factory = CreateFormatFeaturesFactory(allocator_.get());
    AllocatedObject<Features::IHtmlFeatures> features = factory->CreateHtmlFeatures(allocator_.get());
    {
        zel::ErrorsReader errors(features.get(), allocator_.get());
        Recorder r;
        zel::HtmlTokenizer tokenizer(allocator_.get(), &decoder_);
        // The second < ends the open a tag with error 1 and its attributes as context. The extra >
        // is then stray text, error 2, with no context.
        const std::string html = "<a href=x <b>>";
        const auto* p = reinterpret_cast<const uint8_t*>(html.data());
        tokenizer.Tokenize(p, p + html.size(), &r, &errors);
    }
    ASSERT_EQ(features->ErrorCount(), 2u);
    EXPECT_EQ(features->GetError(0)->GetCode(), 1u);
    EXPECT_STREQ(features->GetError(0)->GetContext(), "a href x");
    EXPECT_EQ(features->GetError(1)->GetCode(), 2u);
    EXPECT_STREQ(features->GetError(1)->GetContext(), "");
}

// Forty attributes on one tag must all come back in page order with their values, however often
// the list has to grow on the way.
TEST_F(TokenizerTest, ManyAttributesGrowTheList) {
    std::string html = "<p";
    std::string want = "<p";
    for (int i = 0; i < 40; ++i) {
        html += " a" + std::to_string(i) + "=" + std::to_string(i);
        want += " a" + std::to_string(i) + "=" + std::to_string(i);
    }
    EXPECT_EQ(Run(html + ">"), want + ">");
}

// Every table name that Python's html module knows decodes to that character, but for the rows
// this decoder deliberately maps to ASCII or to nothing.
TEST_F(TokenizerTest, EntityTableAgreesWithPython) {
    // This needs python3 on the path. If it is missing, the shell's exit status makes the pclose
    // check fail, so the test can't pass on an empty map.
    FILE* pipe = popen("python3 -c \"import html.entities as e\nfor k,v in e.name2codepoint.items(): print(k, v)\"", "r");
    ASSERT_NE(pipe, nullptr);
    std::map<std::string, int> python;
    // The %63s below leaves one byte of this buffer for the terminating zero.
    char name[64];
    int cp = 0;
    while (fscanf(pipe, "%63s %d", name, &cp) == 2) python[name] = cp;
    ASSERT_EQ(pclose(pipe), 0);
    ASSERT_GT(python.size(), 200u);

    // These rows are checked against their own text and not against Python. The last four names
    // are ones Python lacks, the others are ones it maps to a different character.
    const std::map<std::string, std::string> own = {
        {"nbsp", " "}, {"ensp", " "}, {"emsp", " "}, {"thinsp", " "}, {"shy", ""},
        {"prime", "'"}, {"Prime", "\""}, {"frasl", "/"},
        {"quote", "\""}, {"brkbar", "\xC2\xA6"}, {"die", "\xC2\xA8"}, {"hibar", "\xC2\xAF"},
    };
    int64_t count = 0;
    const zel::HtmlEntity* table = zel::HtmlEntityTable(&count);
    ASSERT_EQ(count, 191);
    int known = 0;
    zel::HtmlString out(allocator_.get());
    for (int64_t i = 0; i < count; ++i) {
        const std::string n = table[i].name;
        // The length counts the ampersand, and no semicolon is passed. out is reused without
        // clearing, so Decode has to replace its content for the comparison to hold.
        ASSERT_TRUE(decoder_.Decode(("&" + n).c_str(), static_cast<int64_t>(n.size()) + 1, out)) << n;
        const std::string got(out.Text(), out.Length());
        // Counted before the own rows are skipped, so names such as nbsp are included in the
        // total.
        if (python.count(n) != 0) ++known;
        if (own.count(n) != 0) {
            EXPECT_EQ(got, own.at(n)) << n;
            continue;
        }
        ASSERT_EQ(python.count(n), 1u) << n;
        char utf8[4];
        const int len = zel::EncodeUtf16Unit(utf8, static_cast<uint64_t>(python[n]));
        EXPECT_EQ(got, std::string(utf8, len)) << n;
    }
    // 191 rows less quote, brkbar, die and hibar.
    EXPECT_EQ(known, 187);
    EXPECT_FALSE(decoder_.Decode("&forall", 7, out));  // an HTML 4 name left out
    // It is enough that the text begins with an entity name, here amp in another case.
    EXPECT_TRUE(zel::MatchesEntityName("AMPle", 5));
    EXPECT_FALSE(zel::MatchesEntityName("zz", 2));
}

TEST(EntityDecoder, NeedsACodePageInterface) {
    zel::HtmlEntityDecoder d;
    try {
        d.Init(nullptr, nullptr);
        // FAIL returns from the test and throws nothing, so the handler sees only what Init threw.
        FAIL();
    } catch (const VEXErrorException& e) {
        EXPECT_EQ(e.code, VEX_ERROR_INVALID_ARGUMENT);
    }
}

TEST(TEStringLess, PrefixFirstAndUnsignedBytes) {
    EXPECT_TRUE(zel::TEStringLess("ab", 2, "abc", 3));
    EXPECT_FALSE(zel::TEStringLess("abc", 3, "ab", 2));
    EXPECT_FALSE(zel::TEStringLess("ab", 2, "ab", 2));
    // 0xC0 is 192 as an unsigned byte and sorts after a, which is 97. As a signed char it would be
    // -64 and sort first.
    EXPECT_TRUE(zel::TEStringLess("a", 1, "\xC0", 1));
    // A null pointer of length 0 counts as the empty string.
    EXPECT_TRUE(zel::TEStringLess(nullptr, 0, "a", 1));
}

// With two href entries Find returns the first. An attribute without a value gives a pointer to an
// empty string, while a missing one gives null, so callers can tell the two apart.
TEST(HtmlAttributeList, FindIgnoresCaseAndAnswersEmptyForNoValue) {
    vextest::CountingAllocator allocator;
    {
        zel::HtmlAttributeList list(allocator.get());
        list.Append("href", 4, "x", 1);
        list.Append("disabled", 8, nullptr, 0);
        list.Append("href", 4, "second", 6);
        const TEString<char>* v = list.Find("HREF", true);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(html_test::Str(*v), "x");
        EXPECT_EQ(list.Find("HREF", false), nullptr);
        const TEString<char>* d = list.Find("disabled", true);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->Length(), 0);
        EXPECT_EQ(list.Find("src", true), nullptr);
    }
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

}  // namespace

namespace {

// Nests one composite in another and walks the same page twice, with a recording and then a silent
// error reader. The composites get addresses of stack objects, which may be added several times,
// so they must not take ownership.
TEST(ReaderFramework, TagsAndErrorsReachTheFeaturesAndCompositesFanOut) {
    vextest::CountingAllocator allocator;
    {
        AllocatedObject<Features::IFormatFeaturesFactory> factory = CreateFormatFeaturesFactory(allocator.get());
        AllocatedObject<Features::IHtmlFeatures> features = factory->CreateHtmlFeatures(allocator.get());
        zel::TagsReader tags(features.get());
        zel::TagsReader silent(nullptr);
        zel::ErrorsReader errors(features.get(), allocator.get());
        zel::ErrorsReader silent_errors(nullptr, allocator.get());
        Recorder first, second;
        zel::CompositeReader inner(allocator.get());
        inner.AddReader(&second);
        inner.AddReader(&silent);
        zel::CompositeReader all(allocator.get());
        all.AddReader(&first);
        all.AddReader(&inner);
        all.AddReader(&tags);
        for (int i = 0; i < 6; ++i) all.AddReader(&silent);  // beyond the inline room
        EXPECT_THROW(all.AddReader(nullptr), VEXErrorException);

        // The page holds no entity, so this decoder goes without Init.
        zel::HtmlEntityDecoder decoder;
        zel::HtmlTokenizer tokenizer(allocator.get(), &decoder);
        const std::string html = "<input disabled x=1>t</input><b <i>";
        const auto* p = reinterpret_cast<const uint8_t*>(html.data());
        tokenizer.Tokenize(p, p + html.size(), &all, &errors);
        tokenizer.Tokenize(p, p + html.size(), &all, &silent_errors);
        // second is reached only through the inner composite, so equal records show that nesting
        // loses and reorders nothing.
        EXPECT_EQ(first.Take(), second.Take());

        // Each walk gives input, /input, b and i. The b tag is still delivered although the < of
        // the next tag interrupts it.
        ASSERT_EQ(features->TagCount(), 8u);  // four per walk
        const Features::ITagInfoReader* input = features->GetTag(0);
        EXPECT_STREQ(input->GetName(), "input");
        EXPECT_EQ(input->IsClosing(), 0);
        ASSERT_EQ(input->AttributeCount(), 2u);
        EXPECT_STREQ(input->GetTagAttribute(0)->GetName(), "disabled");
        EXPECT_STREQ(input->GetTagAttribute(0)->GetValue(), "");
        EXPECT_STREQ(input->GetTagAttribute(1)->GetValue(), "1");
        EXPECT_EQ(features->GetTag(1)->IsClosing(), 1);
        ASSERT_EQ(features->ErrorCount(), 1u);  // the silent errors reader records nothing
        EXPECT_STREQ(features->GetError(0)->GetContext(), "b");
    }
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

}  // namespace
