/*
 * Checks how a page becomes visible text, markup records and lists of hidden and special texts.
 * Render sends the page through the tokenizer into a composite of the visible text reader and a
 * tags reader, then copies the text and marks out of the extractor before destroying it. What the
 * readers report gathers in one features object for a whole test, so later checks in a test also
 * see the results of earlier pages. The last tests drive the element stack and the invisible text
 * reader directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ElementStack.h"
#include "Extractor.h"
#include "HtmlTokenizer.h"
#include "VisibleTextReader.h"
#include "testing/engine/context_builder.h"
#include "testing/engine/counting_allocator.h"
#include "testing/transcode/fake_transcoder.h"

namespace {

// A copy of the two record fields the tests compare, kept because the extractor's records are read
// before it is destroyed.
struct Mark {
    uint16_t code;
    uint64_t position;
    bool operator==(const Mark&) const = default;
};

// Lets a failed comparison of mark lists print readable values such as {8@0}.
std::ostream& operator<<(std::ostream& os, const Mark& m) { return os << "{" << m.code << "@" << m.position << "}"; }

class VisibleTextTest : public ::testing::Test {
protected:
    void SetUp() override {
        factory_ = CreateFormatFeaturesFactory(allocator_.get());
        features_ = factory_->CreateHtmlFeatures(allocator_.get());
        decoder_.Init(&codepage_, allocator_.get());
    }
    void TearDown() override {
        // The features go before the factory that made them, and both before the count, since as
        // members they would otherwise still hold blocks.
        features_ = {};
        factory_ = {};
        EXPECT_EQ(allocator_.live_blocks(), 0u) << allocator_.LeakReport();
    }

    // The text the reader writes for the page, with its markup records.
    std::string Render(const std::string& html, uint32_t options = zel::VisibleTextReader::kDecodePercent,
                       uint32_t code_page = 22, const dynamic_context_t* context = nullptr) {
        TExtractor* e = TExtractor::Create(allocator_.get(), context, 0, TE_FORMAT_TXT, nullptr, nullptr);
        EXPECT_NE(e, nullptr);
        {
            // The inner block destroys the readers and the tokenizer while the extractor they
            // write to still exists.
            zel::ErrorsReader errors(features_.get(), allocator_.get());
            zel::VisibleTextReader visible(allocator_.get(), e, code_page, features_.get(), &errors, options);
            zel::TagsReader tags(features_.get());
            zel::CompositeReader all(allocator_.get());
            all.AddReader(&visible);
            all.AddReader(&tags);
            zel::HtmlTokenizer tokenizer(allocator_.get(), &decoder_);
            const auto* p = reinterpret_cast<const uint8_t*>(html.data());
            tokenizer.Tokenize(p, p + html.size(), &all, &errors);
            // A page can end with table text still held back, and this writes it out before the
            // output is read.
            if (!visible.TableBufferEmpty()) visible.FlushTableBuffer();
        }
        const std::string text(e->Output().Data() != nullptr ? e->Output().Data() : "", e->Output().Length());
        e->DeliverText();
        // marks_ describes only the latest page, unlike features_, which keeps collecting.
        marks_.clear();
        // The records form an array without a count. The last one carries a flag in its value, so
        // the loop stops after storing it, and the null test only covers a page without records.
        for (const MarkupRecord* r = e->GetTokens(); r != nullptr; ++r) {
            marks_.push_back({r->code, r->position});
            if ((r->value & kMarkupLast) != 0) break;
        }
        TExtractor::ProcessAndDestroy(e, nullptr, 0);
        return text;
    }

    std::vector<std::string> Invisible() const {
        std::vector<std::string> out;
        for (uint64_t i = 0; i < features_->InvisibleTextCount(); ++i) out.push_back(features_->GetInvisibleTextReader(i)->GetText());
        return out;
    }

    vextest::CountingAllocator allocator_;
    vextest::FakeTranscoder codepage_;
    zel::HtmlEntityDecoder decoder_;
    AllocatedObject<Features::IFormatFeaturesFactory> factory_;
    AllocatedObject<Features::IHtmlFeatures> features_;
    std::vector<Mark> marks_;
};

TEST_F(VisibleTextTest, SpacesCollapseAndLeadingRunsWriteNothing) {
    EXPECT_EQ(Render("  \t\n one  \r\n\t two &nbsp; three"), "one two three");
    // Newlines given to the text path are white space; only tags write real ones.
    EXPECT_EQ(Render("a<p>b</p>c"), "a b\nc");
}

TEST_F(VisibleTextTest, HiddenTextIsOneSpaceAndOneRecord) {
    // The seven hidden characters leave a single space in the output, and their full text goes to
    // the features.
    EXPECT_EQ(Render("a<div style=\"display:none\">se cret</div>b"), "a \nb");
    ASSERT_EQ(features_->InvisibleTextCount(), 1u);
    const Features::IInvisibleTextReader* r = features_->GetInvisibleTextReader(0);
    EXPECT_STREQ(r->GetText(), "se cret");
    EXPECT_NE(r->IsCssStyleInvisible(), 0);
}

// The first page has no background of its own, so white text counts as hidden against the default.
// In the second, #010101 on #000000 differs by one step per channel and is hidden too.
TEST_F(VisibleTextTest, ColourCloseToTheBackgroundIsHidden) {
    EXPECT_EQ(Render("x<font color=white>white</font><font color=black>black</font>"), "x black");
    EXPECT_EQ(Invisible(), std::vector<std::string>{"white"});
    EXPECT_LT(features_->GetInvisibleTextReader(0)->GetColorDifference(), 0.01f);
    // A background of the same colour hides text in any colour class.
    EXPECT_EQ(Render("<body bgcolor=#000000 text=#010101>dark</body>"), "");
    EXPECT_EQ(Invisible(), (std::vector<std::string>{"white", "dark"}));
}

// The style text is wrapped in comment dashes and the rule must still be found. Hidden text at the
// very start writes no space, while the hidden run after kept leaves the one at the end.
TEST_F(VisibleTextTest, StylesFromStyleElementsApplyToLaterElements) {
    EXPECT_EQ(Render("<style>-- .h {visibility:hidden} --></style><span class=h>gone</span><b class=k>kept</b><i class=H>too</i>"),
              "kept ");
    EXPECT_EQ(Invisible(), (std::vector<std::string>{"gone", "too"}));  // selectors ignore case
}

// The stored text is all that stands between the comment marks, spaces included.
TEST_F(VisibleTextTest, CommentsBecomeSpecialTexts) {
    Render("<!-- one -->text<!--two -->");
    ASSERT_EQ(features_->SpecialTextCount(), 2u);
    EXPECT_STREQ(features_->GetSpecialTextReader(0)->GetText(), " one ");
    EXPECT_STREQ(features_->GetSpecialTextReader(1)->GetText(), "two ");
}

TEST_F(VisibleTextTest, Tables) {
    // A row outside a table still starts a new line, but is reported as error 16. The count is
    // checked at once, before further pages can add to it.
    EXPECT_EQ(Render("<tr>x"), "\nx");
    ASSERT_EQ(features_->ErrorCount(), 1u);
    EXPECT_EQ(features_->GetError(0)->GetCode(), 16u);
    // Text before the first cell is held back and written after the table's closing newline.
    EXPECT_EQ(Render("<table>early<tr><td>a</td><td>b</td></tr></table>"), "\n\n a   b \n\n early ");
    EXPECT_EQ(Render("<table></table>x"), "\n\nx");
}

TEST_F(VisibleTextTest, LinksWithBracesAndDecoding) {
    EXPECT_EQ(Render("<a href=\"%41\">t</a>"), "{A}t");
    // A code with 0x8000 added ends the range its plain code began, and the end position is
    // exclusive. In "{A}t" the braces are ranges 0 to 1 and 2 to 3 of code 8, and the decoded link
    // is range 1 to 2 of code 9.
    EXPECT_EQ(marks_, (std::vector<Mark>{{8, 0}, {0x8008, 1}, {9, 1}, {0x8009, 2}, {8, 2}, {0x8008, 3}}));
    // A link to a fragment and a data image write nothing, and a percent sign without digits is
    // dropped.
    EXPECT_EQ(Render("<a href=\"#x\">t</a><img src=\"data:image/png;base64,AAAA\"><a href=\"x%\">"), "t{x}");
    EXPECT_EQ(Render("<a href=\"a%4g\">", zel::VisibleTextReader::kDecodePercent | zel::VisibleTextReader::kNoLinkBraces),
              "a g");  // the control byte 4 is white space
    EXPECT_EQ(marks_, (std::vector<Mark>{{9, 0}, {0x8009, 3}}));
    // Only the address after url= is written, without the delay in front of it.
    EXPECT_EQ(Render("<meta http-equiv=refresh content=\"0; url=http://example.test/x\">"), "{http://example.test/x}");
}

TEST_F(VisibleTextTest, EscapedLinkBytesOfASingleBytePageAreConverted) {
    vextest::ContextBuilder builder(allocator_.get());
    // The same fake serves the entity decoder, but these pages hold no entities, so its call count
    // covers link bytes alone.
    builder.Interface(TRANSCODE_INTERFACE_ID, codepage_.as_registered());
    // latin-1 (5): one conversion per escaped byte; UTF-8 and the other Unicode pages pass it on.
    EXPECT_EQ(Render("<a href=\"%E9t%e9\">", zel::VisibleTextReader::kDecodePercent, 5, builder.get()),
              "{\xC3\xA9t\xC3\xA9}");
    EXPECT_EQ(codepage_.convert_calls(), 2);
    EXPECT_EQ(codepage_.last_request().from_id, 5);
    EXPECT_EQ(codepage_.last_request().to_id, 22);
    EXPECT_EQ(Render("<a href=\"%E9\">", zel::VisibleTextReader::kDecodePercent, 102, builder.get()), "{\xE9}");
    // Still two calls, so the byte of page 102 went through unconverted.
    EXPECT_EQ(codepage_.convert_calls(), 2);
}

// With kReduced the title writes nothing and fields appear as small drawings. Without it the title
// and the field values are written as text.
TEST_F(VisibleTextTest, FormFieldsAndMetaTexts) {
    EXPECT_EQ(Render("<title>T</title><input type=checkbox>", zel::VisibleTextReader::kReduced), "[ ]");
    // 0x8050 is 0x8000 plus 80, the end of the range that covers the three characters of "[ ]".
    EXPECT_EQ(marks_, (std::vector<Mark>{{80, 0}, {0x8050, 3}}));
    // A submit button without a value gets a default label, and a radio button shows its circle
    // and not its value.
    EXPECT_EQ(Render("<input type=submit><input><input type=text value=v><input type=radio value=1>",
                     zel::VisibleTextReader::kReduced),
              "[Submit][ ]v( )");
    EXPECT_EQ(Render("<input value=go><input type=hidden value=secret>"), "go ");
    // The value of a hidden field goes to the invisible texts and leaves one space behind go.
    EXPECT_EQ(Invisible(), std::vector<std::string>{"secret"});
    EXPECT_EQ(Render("<meta name=Keywords content=\"a b\">"), "a b");
    EXPECT_EQ(marks_, (std::vector<Mark>{{6, 0}, {0x8006, 3}}));
    EXPECT_EQ(Render("<title>T</title>x"), "T x");
    EXPECT_EQ(marks_, (std::vector<Mark>{{3, 0}, {0x8003, 1}}));
}

// Depth is one more than the number of open elements, because the stack starts with an entry of
// its own. Two fonts, a table and a row therefore make 5.
TEST(ElementStack, SizesTablesAndCells) {
    vextest::CountingAllocator allocator;
    {
        zel::ElementStack s(allocator.get());
        zel::HtmlAttributeList none(allocator.get());
        zel::HtmlAttributeList size1(allocator.get());
        size1.Append("size", 4, "1", 1);
        zel::HtmlAttributeList color(allocator.get());
        color.Append("color", 5, "red", 3);
        s.Push("font", 4, size1, {}, false);
        EXPECT_EQ(s.Top().size_class, 2u);
        s.Push("font", 4, color, {}, false);
        EXPECT_EQ(s.Top().text_color, 0xFF0000u);
        // A font colour changes the text colour but leaves the base colour as it was.
        EXPECT_EQ(s.Top().base_text_color, 0u);
        s.Push("table", 5, none, {}, false);
        // A table starts afresh and does not inherit the size and colour of the fonts around it.
        EXPECT_EQ(s.Top().size_class, 0u);
        EXPECT_EQ(s.Top().text_color, 0u);
        s.Push("tr", 2, none, {}, false);
        s.Push("td", 2, none, {}, false);
        s.Push("b", 1, none, {}, false);
        // The top is b, so the test has to look down the stack to find the cell.
        EXPECT_TRUE(s.InTableCell());
        s.CloseCells("td", 2);
        EXPECT_EQ(s.Depth(), 5);  // back to the row
        s.Pop("font", 4);         // open only below the table
        EXPECT_EQ(s.Depth(), 5);
        // Closing the table also closes the row still open inside it.
        s.Pop("table", 5);
        EXPECT_EQ(s.Depth(), 3);
        EXPECT_STREQ(s.NameAt(2), "font");
        s.Pop("font", 4);
        EXPECT_EQ(s.Depth(), 2);
        // An empty name is refused with an exception and does not count as no match.
        EXPECT_THROW(s.Pop("", 0), VEXErrorException);
        while (!s.Full()) s.Push("span", 4, none, {}, false);
        EXPECT_THROW(s.Push("span", 4, none, {}, false), VEXErrorException);
    }
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

TEST(ElementStack, PoolGrowsForLongNames) {
    vextest::CountingAllocator allocator;
    {
        zel::ElementStack s(allocator.get());
        zel::HtmlAttributeList none(allocator.get());
        // The name is long enough to force the name pool to grow, and names must still be found
        // afterwards.
        const std::string name(20000, 'q');
        s.Push(name.data(), static_cast<int64_t>(name.size()), none, {}, false);
        s.Push("b", 1, none, {}, false);
        EXPECT_STREQ(s.NameAt(2), "b");
        // The long name lies below b, so popping it removes both and gives their pool bytes back.
        s.Pop(name.data(), static_cast<int64_t>(name.size()));
        EXPECT_EQ(s.Depth(), 1);
        EXPECT_EQ(s.PoolUsed(), 1u);
    }
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

// Put returns 0 for a visible character and the rules that hide it otherwise. A change of render
// state ends the run, and spaces at either end are cut, so " a b " is stored as "a b".
TEST(InvisibleTextReader, RunsEndAtEveryRenderChange) {
    vextest::CountingAllocator allocator;
    AllocatedObject<Features::IFormatFeaturesFactory> factory = CreateFormatFeaturesFactory(allocator.get());
    AllocatedObject<Features::IHtmlFeatures> features = factory->CreateHtmlFeatures(allocator.get());
    {
        zel::InvisibleTextReader r(allocator.get(), features.get(), 0xFF);
        const zel::ElementRenderState white{0xFFFFFF, 0xFFFFFF, 0, 0, 0, 0, 5};
        const zel::ElementRenderState black{0xFFFFFF, 0, 0, 0, 0, 0, 9};
        const zel::ElementRenderState tiny{0xFFFFFF, 0, 0, 1, 0, 0, 9};
        for (char c : std::string(" a b ")) EXPECT_NE(r.Put(c, white), 0u);
        EXPECT_EQ(r.Put('x', black), 0u);
        for (char c : std::string("   ")) r.Put(c, tiny);
        // No render change follows this t, so the results are read only after the block has
        // destroyed the reader.
        EXPECT_EQ(r.Put('t', tiny), zel::InvisibleTextReader::kRuleTiny);
    }
    ASSERT_EQ(features->InvisibleTextCount(), 2u);
    EXPECT_STREQ(features->GetInvisibleTextReader(0)->GetText(), "a b");
    EXPECT_STREQ(features->GetInvisibleTextReader(1)->GetText(), "t");
    EXPECT_EQ(features->GetInvisibleTextReader(1)->IsTextSizeTiny(), 1);
}

}  // namespace
