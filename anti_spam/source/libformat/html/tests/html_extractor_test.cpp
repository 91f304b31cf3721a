/*
 * Drives TE_HTML through the extractor frame, as a caller would, and looks at the delivered text,
 * the collected features, the result code and the log. Make registers a transcoder, real or
 * scripted, and creates the extractor; Run feeds it a page and destroys it. What a test checks
 * afterwards therefore lives in the fixture: out_ for the text and holder_ for the features. The
 * last test stands apart and calls the HTML detection directly.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Extractor.h"
#include "HtmlExtractor.h"
#include "VisibleTextReader.h"
#include "extractor_access.h"
#include "html_limits.h"
#include "iconv_transcoder.h"
#include "testing/engine/context_builder.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/transcode/fake_transcoder.h"

namespace {

// Collects what the extractor hands out. The handler is a plain function, so it finds its object
// through the handler context, which is the &out_ given to Create. The count tells "nothing
// delivered" from "an empty text delivered".
struct Deliveries {
    std::string text;
    int count = 0;
    static int16_t Handler(TExtractor* e, const char* text, size_t length) {
        auto* self = static_cast<Deliveries*>(e->GetHandlerContext());
        self->text.append(text, length);
        ++self->count;
        return 0;
    }
};

class HtmlExtractorTest : public ::testing::Test {
protected:
    void SetUp() override {
        factory_ = CreateFormatFeaturesFactory(allocator_.get());
        holder_ = FeaturesHolder{factory_.get(), allocator_.get()};
    }
    // The features outlive the extractor, so they are destroyed here, and the factory after them.
    // Both must go before the leak check, as they use the same allocator.
    void TearDown() override {
        AllocatedObject<Features::IHtmlFeatures>::Destroy(holder_.html, holder_.html_allocator);
        factory_ = {};
        EXPECT_EQ(allocator_.live_blocks(), 0u) << allocator_.LeakReport();
    }

    // Replaces the context of the previous call, so an extractor made earlier in the same test
    // must already be destroyed. html_ points into the new frame and is valid only as long as that
    // frame.
    TExtractor* Make(transcode_interface* codepage, uint32_t options) {
        builder_ = std::make_unique<vextest::ContextBuilder>(allocator_.get());
        if (codepage != nullptr) builder_->Interface(TRANSCODE_INTERFACE_ID, reinterpret_cast<PluginInterface*>(codepage));
        // Without detection the frame takes its highest extractor, which is TE_HTML here.
        TExtractor* e = TExtractor::Create(allocator_.get(), builder_->get(), options | TE_OPT_NO_DETECTION,
                                           TE_FORMAT_TXT | TE_FORMAT_HTML,
                                           &out_, &holder_);
        EXPECT_NE(e, nullptr);
        e->SetTextHandler(&Deliveries::Handler);
        html_ = html_test::FrameHtml(e);
        return e;
    }
    // Destroys e whatever the result, so neither e nor html_ may be used after this.
    int16_t Run(TExtractor* e, const std::string& content) {
        return TExtractor::ProcessAndDestroy(e, reinterpret_cast<const uint8_t*>(content.data()), content.size());
    }

    vextest::CountingAllocator allocator_;
    AllocatedObject<Features::IFormatFeaturesFactory> factory_;
    FeaturesHolder holder_;
    std::unique_ptr<vextest::ContextBuilder> builder_;
    vextest::FakeTranscoder fake_;
    libformat_test::IconvTranscoder iconv_;
    Deliveries out_;
    TE_HTML* html_ = nullptr;
};

TEST_F(HtmlExtractorTest, Utf8IsParsedWithoutConversion) {
    TExtractor* e = Make(&fake_, 22);
    EXPECT_EQ(html_->GetFormat(), 4);
    EXPECT_EQ(html_->GetHtmlOptions(), 1u);
    EXPECT_EQ(Run(e, "<html><head><title>T</title></head><body><p>caf\xC3\xA9 &amp; more</p></body></html>"), 0);
    EXPECT_EQ(out_.text, "T caf\xC3\xA9 & more\n");
    EXPECT_EQ(fake_.convert_calls(), 0);
    ASSERT_NE(holder_.html, nullptr);
    // Opening and closing tags each count: five elements (html, head, title, body, p) make ten.
    EXPECT_EQ(holder_.html->TagCount(), 10u);
}

TEST_F(HtmlExtractorTest, OptionsComeFromTheOwner) {
    // The plain options of the test above give 1; these three flags add the other three bits,
    // which makes 0xF.
    EXPECT_EQ(TE_HTML::OptionsFrom(TE_OPT_HTML_1 | TE_OPT_HTML_2 | TE_OPT_REPLACEMENT), 0xFu);
    TExtractor* e = Make(&fake_, 0);
    EXPECT_EQ(html_->GetCodePage(), 4u);  // windows-1251 when the owner names none
    TExtractor::ProcessAndDestroy(e, nullptr, 0);
}

TEST_F(HtmlExtractorTest, ByteOrderMarksAreReportedOnceAndRemoved) {
    TExtractor* e = Make(&fake_, 22);
    // Marks stand at the start, between the letters and before the closing tag. The literal is
    // split before "b" because b is a hex digit and would otherwise become part of the \xBF
    // escape.
    EXPECT_EQ(Run(e, "\xEF\xBB\xBF<p>a\xEF\xBB\xBF" "b\xEF\xBB\xBF</p>"), 0);
    EXPECT_EQ(out_.text, "ab\n");
    ASSERT_EQ(holder_.html->ErrorCount(), 1u);
    EXPECT_EQ(holder_.html->GetError(0)->GetCode(), 9u);
}

TEST_F(HtmlExtractorTest, OnlyTheFirstMebibyteIsRead) {
    std::string content = "<html><body><p>";
    while (content.size() < 3 * kMaxHtmlText) content += "word ";
    TExtractor* e = Make(&fake_, 22);
    EXPECT_EQ(Run(e, content), 0);
    std::string want;
    // The 15 bytes of opening tags count towards the limit, so the expected text runs from byte 15
    // up to kMaxHtmlText. That is 1048561 bytes, which ends one letter into a word.
    for (size_t i = 15; i < kMaxHtmlText; ++i) want += content[i];
    while (!want.empty() && want.back() == ' ') want.pop_back();
    const std::string got = out_.text.substr(0, out_.text.find_last_not_of(' ') + 1);
    EXPECT_EQ(got.size(), want.size());
    // Compared as a bool, so that a mismatch does not print two texts of a megabyte each; the size
    // check above gives the first hint.
    EXPECT_TRUE(got == want);
}

TEST_F(HtmlExtractorTest, Windows1251AgreesWithIconv) {
    const std::string body = "\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0! \xC0\xE1\xE2";  // CP1251 Cyrillic
    const std::string path = ::testing::TempDir() + "/html_cp1251.txt";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(body.data(), 1, body.size(), f);
    fclose(f);
    FILE* pipe = popen(("iconv -f CP1251 -t UTF-8 " + path).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string want;
    char buffer[256];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) want.append(buffer, n);
    // The exit status shows that iconv ran and accepted the input. Without it a failed command
    // would leave an empty or partial text to compare with.
    ASSERT_EQ(pclose(pipe), 0);

    TExtractor* e = Make(&iconv_, 4 | TE_OPT_DETECT);
    EXPECT_EQ(Run(e, "<html><body><p>" + body + "</p><a href=\"http://x/%E0\">l</a></body></html>"), 0);
    // After the conversion the page is UTF-8, so the escaped link byte is passed on as it is.
    EXPECT_EQ(out_.text, want + "\n{http://x/\xE0}l");
}

TEST_F(HtmlExtractorTest, ConversionFailures) {
    {
        vextest::LogCapture log;
        fake_.Script({TRANSCODE_ERROR_NOT_DETECTED});
        TExtractor* e = Make(&fake_, 7 | TE_OPT_DETECT);
        // A charset that cannot be detected is no error to the caller: the result is 0, but no
        // text is delivered.
        EXPECT_EQ(Run(e, "<p>undetectable</p>"), 0);
        EXPECT_TRUE(log.Contains("TE_HTML::Parse() charset wasn't detected"));
        EXPECT_NE(fake_.last_request().flags & TRANSCODE_DETECT, 0u);
        // The owner's code page is still passed along with the detect flag.
        EXPECT_EQ(fake_.last_request().from_id, 7);
    }
    EXPECT_EQ(out_.count, 0);
    const struct {
        int32_t error;
        int16_t result;
    } cases[] = {{1, -14}, {2, -12}, {3, -22}, {5, -14}};
    // Each transcoder error must come back as its own result code, and 1 and 5 share -14. Process
    // leaves the extractor alive, so each round has to destroy it itself.
    for (const auto& c : cases) {
        vextest::LogCapture log;
        fake_.Script({c.error});
        TExtractor* e = Make(&fake_, 5);
        EXPECT_EQ(e->Process(reinterpret_cast<const uint8_t*>("<p>x</p>"), 8), c.result) << c.error;
        EXPECT_TRUE(log.Contains("TE_HTML::Parse() error during charset conversion occured"));
        TExtractor::ProcessAndDestroy(e, nullptr, 0);
    }
    EXPECT_EQ(out_.count, 0);
}

TEST_F(HtmlExtractorTest, ReplacementOptionForcesTheConversion) {
    TExtractor* e = Make(&fake_, 22 | TE_OPT_REPLACEMENT);
    EXPECT_EQ(Run(e, "<p>x</p>"), 0);
    // Page 22 alone makes no conversion, as the first test shows; the option alone causes this
    // one. The substitution is U+FFFD in UTF-8.
    EXPECT_EQ(fake_.convert_calls(), 1);
    EXPECT_STREQ(fake_.last_request().substitution, "\xEF\xBF\xBD");
    EXPECT_EQ(out_.text, "x\n");
}

TEST_F(HtmlExtractorTest, RefusedMemoryInsideTheReaders) {
    const std::string page =
        "<html><style>.h{display:none}</style><body><table><tr><td class=h>a</td></tr></table>"
        "<!-- c --><a href=\"http://x/\">y</a></body></html>";
    bool logged = false;
    // Refuses the nth allocation of the parse, one position further each round, so the failure
    // moves through the readers.
    for (uint64_t n = 1; n < 400; ++n) {
        vextest::LogCapture log;
        TExtractor* e = Make(&fake_, 22);
        // Set only after Make, so the refusals hit the parse and not the building of the
        // extractor.
        allocator_.FailNth(n);
        // The result is not checked, as it may differ with the allocation that was refused. What
        // counts is that the next page still parses and that TearDown finds no leak.
        e->Process(reinterpret_cast<const uint8_t*>(page.data()), page.size());
        allocator_.FailNone();
        logged = logged || log.Contains("DelegateParse: VEXErrorException: ");
        // Still usable afterwards.
        out_.text.clear();
        EXPECT_EQ(e->Process(reinterpret_cast<const uint8_t*>("<p>ok</p>"), 9), 0);
        TExtractor::ProcessAndDestroy(e, nullptr, 0);
        AllocatedObject<Features::IHtmlFeatures>::Destroy(holder_.html, holder_.html_allocator);
        // Cleared so that the next round starts without features and TearDown does not destroy the
        // same object again.
        holder_.html = nullptr;
    }
    // Keeps the loop from passing without effect: at least one refusal must have surfaced as a
    // logged exception.
    EXPECT_TRUE(logged);
}

TEST(HtmlDetect, ScoresTagsAttributesAndEntities) {
    vextest::CountingAllocator allocator;
    const struct {
        std::string text;
        int result;
    } cases[] = {
        {"<html><body>", 0},
        {"<html><head><title>x</title><body>", 1},
        {"<p class=\"a\" id=b>", 1},
        {"<HTML> <BODY> &amp; &#65; <p>", 1},
        {"<HTML> <BODY> &amp;&lt;&gt;", 0},  // after a name the next byte counts as if after "&"
        {"plain words < and > &c", 0},
        {"<unknown><tags><only><here>", 0},
        {"<p <b <i <title", 0},                  // the last word has no end before the scan's
        {"<blockquote> <table> <tr> <td> <th>", 1},  // a word longer than any tag name
        {"<TEXTAREA><option><doctype><title><body>", 1},
    };
    for (const auto& c : cases) {
        TExtractor* e = TExtractor::Create(allocator.get(), nullptr, 0, TE_FORMAT_TXT, nullptr, nullptr);
        ASSERT_NE(e, nullptr);
        // Detection reads the extractor's buffer, which a step sets; the plain-text step serves.
        e->Process(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size());
        // Moves the position back to the start of the buffer, so that Detect sees the text from
        // its first byte after the plain-text step has read it.
        e->Consume(e->BufferBegin());
        EXPECT_EQ(zel::VisibleTextReader::Detect(e), c.result) << c.text;
        TExtractor::ProcessAndDestroy(e, nullptr, 0);
    }
    EXPECT_EQ(zel::VisibleTextReader::Detect(nullptr), 0);
}

}  // namespace
