/*
 * Tests text extraction from RTF and Word files through TExtractor. Content is fed to an extractor
 * limited to certain formats by a bit mask, and the texts reach a handler that records each
 * delivery, so both wording and paragraph boundaries can be checked. Real documents are compared
 * with the output of independent readers; small files built in the tests cover single control
 * words, marks and damaged headers. In these masks 1 is plain text, 8 is RTF and 0x20 is Word.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "Extractor.h"
#include "extractor_test_support.h"
#include "iconv_transcoder.h"
#include "testing/engine/context_builder.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/paths.h"

namespace {

using libformat_test::Deliveries;
using libformat_test::Feed;

std::string ReadFixture(const std::string& name) {
    std::ifstream in(vextest::FixturePath(name), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Splits on white space, so two readers can be compared without regard to their line breaks and
// column layout. Words made only of bars disappear.
std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) {
        std::erase(w, '|');  // antiword draws table cells with bars
        if (!w.empty()) {
            words.push_back(w);
        }
    }
    return words;
}

// The FIB-led Word file of one text run in UTF-16LE.
std::string WordFile(const std::u16string& text, uint16_t flags = 0x1000) {
    // The header takes 128 bytes and the text follows directly. Its start and end offsets are
    // stored little-endian at 24 and 28: "one\r" is four units, so they are 128 and 136.
    std::string file(128, '\0');
    file[0] = static_cast<char>(0xEC);
    file[1] = static_cast<char>(0xA5);
    file[10] = static_cast<char>(flags & 0xFF);
    file[11] = static_cast<char>(flags >> 8);
    const uint32_t fc_min = 128, fc_mac = 128 + 2 * static_cast<uint32_t>(text.size());
    for (int i = 0; i < 4; ++i) {
        file[24 + i] = static_cast<char>(fc_min >> (8 * i));
        file[28 + i] = static_cast<char>(fc_mac >> (8 * i));
    }
    for (char16_t c : text) {
        file += static_cast<char>(c & 0xFF);
        file += static_cast<char>(c >> 8);
    }
    return file;
}

class DocumentsTest : public ::testing::Test {
protected:
    TExtractor* Make(uint32_t flags, bool with_codepages = true) {
        TExtractor* e = TExtractor::Create(allocator_.get(), with_codepages ? context_.get() : nullptr, 0, flags,
                                           &out_, nullptr);
        e->SetTextHandler(&Deliveries::Handler);
        return e;
    }
    std::string Extract(uint32_t flags, const std::string& content, bool with_codepages = true) {
        out_.texts.clear();
        TExtractor* e = Make(flags, with_codepages);
        last_result_ = Feed(e, content);
        // Result and format are read before the extractor is destroyed. The texts are joined
        // afterwards, so a delivery made during that last step is included.
        last_format_ = e->GetFormat();
        TExtractor::ProcessAndDestroy(e, nullptr, 0);
        return out_.Joined();
    }
    void TearDown() override { EXPECT_EQ(allocator_.live_blocks(), 0u) << allocator_.LeakReport(); }

    // Member order matters: the builder takes the allocator, and the context refers to both the
    // builder and the transcoder, so each must be declared after what it uses.
    vextest::CountingAllocator allocator_;
    libformat_test::IconvTranscoder transcoder_;
    vextest::ContextBuilder builder_{allocator_.get()};
    vextest::ContextBuilder& context_ = builder_.Interface(TRANSCODE_INTERFACE_ID, transcoder_.as_registered());
    Deliveries out_;
    int16_t last_result_ = 0;
    int64_t last_format_ = 0;
};

TEST_F(DocumentsTest, RtfWordsMatchTheIndependentReader) {
    const std::string text = Extract(0x7F, ReadFixture("document.rtf"));
    EXPECT_EQ(last_format_, 8);
    std::string oracle = ReadFixture("document.rtf.unrtf.txt");
    // Cuts the oracle just after the dashed line and its newline.
    oracle = oracle.substr(oracle.find("-----------------\n") + 18);  // the reader's own header
    EXPECT_EQ(Words(text), Words(oracle));
    EXPECT_NE(text.find("\nRegional results\n"), std::string::npos);
    EXPECT_NE(text.find("North\t42"), std::string::npos);
}

TEST_F(DocumentsTest, WordDocumentArrivesParagraphByParagraph) {
    Extract(0x7F, ReadFixture("document.doc"));
    EXPECT_EQ(last_format_, 32);
    EXPECT_EQ(last_result_, TE_END_OF_DOCUMENT);
    const std::vector<std::string> expected = {
        "Quarterly report for the sales team.\n", "Regional results\n", "Привет, мир! Отчёт готов.\n",
        "North\t42\n", "South\t17\n", "Visit www.example.com for details.\n"};
    EXPECT_EQ(out_.texts, expected);
    EXPECT_EQ(Words(out_.Joined()), Words(ReadFixture("document.doc.antiword.txt")));
}

TEST_F(DocumentsTest, EncryptedOrUnreadableWordIsNotDetected) {
    std::string encrypted = ReadFixture("document.doc");
    // The Word header of this fixture begins at byte 4608. Offset 11 is the high byte of the
    // flags, so setting its bit 0x01 sets flag 0x100.
    encrypted[4608 + 11] = static_cast<char>(encrypted[4608 + 11] | 0x01);  // flag 0x100 of the FIB
    EXPECT_EQ(Extract(0x20, encrypted), "");
    EXPECT_EQ(last_result_, TE_NOTHING);
    EXPECT_EQ(Extract(0x21, encrypted).substr(0, 4), "\xD0\xCF\x11\xE0");  // plain text takes it

    std::string start_inside_fib = WordFile(u"text\r");
    // A text start of 64 falls inside the 128-byte header.
    start_inside_fib[24] = 64;
    EXPECT_EQ(Extract(0x20, start_inside_fib), "");
    std::string start_beyond = WordFile(u"text\r");
    // Byte 27 is the highest of the start offset, which becomes 0x7F000080, far past the end of
    // the file.
    start_beyond[27] = 0x7F;
    EXPECT_EQ(Extract(0x20, start_beyond), "");
    EXPECT_EQ(Extract(0x20, std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(300, 'x')), "");
    EXPECT_EQ(Extract(0x20, "short"), "");
}

TEST_F(DocumentsTest, WordTextUnits) {
    struct Case {
        std::u16string text;
        std::vector<std::string> lines;
    };
    // Empty paragraphs are not delivered, and marks 0x13 and 0xFEFF discard the paragraph's text
    // before them. One 0x07 separates cells and a second in a row ends the table row. A tail
    // without a paragraph mark arrives without a newline. The literal is split after \x07 because
    // the hex escape would otherwise swallow the "b".
    const Case cases[] = {
        {u"one\rtwo\r", {"one\n", "two\n"}},
        {u"\r\rone\r", {"one\n"}},
        {u"lost\x13kept\r", {"kept\n"}},
        {u"a\x07" u"b\x07\x07", {"a\tb\n"}},
        {u"x\x1Ey\x1Fz\x02!\v", {"x-y\u00ADz!\n"}},
        {u"end\rZ", {"end\n", "Z"}},
        {u"bom\xFEFFgone\r", {"gone\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.lines));
        Extract(0x20, WordFile(c.text));
        EXPECT_EQ(out_.texts, c.lines);
    }
    // Without extended characters the text is windows-1251.
    std::string cyrillic = WordFile(u"");
    cyrillic[11] = 0;
    cyrillic += "\xCF\xF0\xE8\xE2\xE5\xF2\r";
    // Seven single-byte characters follow the header, so the end offset is 135, which still fits
    // in its lowest byte.
    cyrillic[28] = static_cast<char>(128 + 7);
    Extract(0x20, cyrillic);
    EXPECT_EQ(out_.texts, std::vector<std::string>{"Привет\n"});
}

TEST_F(DocumentsTest, RtfReading) {
    struct Case {
        std::string rtf, text;
    };
    // Font, colour, info and picture groups give no text, nor do groups marked \*. A paragraph in
    // a heading style, found by its name in the style sheet or by the number 253 without one, gets
    // a newline in front. Stray closing braces and broken hex escapes are tolerated. With no code
    // pages available, the byte E9 comes through unconverted.
    const Case cases[] = {
        {"{\\rtf1 Hello\\par World}", "Hello\nWorld"},
        {"{\\rtf1 caf\\'e9 \\{\\}\\\\}", "caf\xE9 {}\\"},
        {"{\\rtf1 {\\fonttbl{\\f0 Arial;}}{\\colortbl;\\red0;}{\\info{\\title T}}{\\pict 0a0b}{\\*\\gen G\\par}x}", "x"},
        {"{\\rtf1 {\\*\\a {\\*\\b y}z}w}", "w"},
        {"{\\rtf1 {\\v hidden}\\tab\\bullet\\endash\\emdash\\line\\row\\cell}", "hidden\t\xB7--\n\n\t"},
        {"{\\rtf1 a\r\nb\\\r\nc\\~d\\-e}", "abde"},  // the line end is skipped, so \\c is a word
        {"{\\rtf1 {\\loch\r\nQuarterly}\\par12\r\nx}", "Quarterly\nx"},
        {"{\\rtf1 \\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-12 x\\par12 y}", "x\ny"},
        {"{\\rtf1 {\\stylesheet{\\s7\\b HEADING 3;}{\\s9 Normal;}}\\s7 Head\\par\\s9 Body\\par}", "\nHead\nBody\n"},
        {"{\\rtf1 \\s253 Default\\par}", "\nDefault\n"},
        {"}}}{\\rtf1 x}}}", "x"},
        {"{\\rtf1 \\'zz\\'4", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rtf);
        vextest::LogCapture quiet(VEX_LOG_QUIET);
        EXPECT_EQ(Extract(0x08, c.rtf, false), c.text);
    }
    EXPECT_EQ(Extract(0x08, "{\\rtf1 Hello\\par World}"), "Hello\nWorld");
    // Byte E9 is the Cyrillic letter U+0439 in windows-1251, which is D0 B9 in UTF-8.
    EXPECT_EQ(Extract(0x08, "{\\rtf1 caf\\'e9}"), "caf\xD0\xB9");  // windows-1251 when nothing is detected
}

TEST_F(DocumentsTest, RtfGroupDepthIsBounded) {
    std::string deep = "{\\rtf1 ";
    // Five thousand open groups must neither exhaust the reader nor lose the text at the innermost
    // level.
    for (int i = 0; i < 5000; ++i) deep += "{\\b ";
    deep += "x";
    for (int i = 0; i < 5000; ++i) deep += "}";
    EXPECT_EQ(Extract(0x08, deep), "x");
}

TEST_F(DocumentsTest, RtfIsLookedForInTheFirstKilobyte) {
    EXPECT_EQ(Extract(0x09, std::string(100, 'j') + "{\\rtf1 x}"), "x");
    EXPECT_EQ(last_format_, 8);
    Extract(0x09, std::string(1024, 'j') + "{\\rtf1 x}");
    EXPECT_EQ(last_format_, 1);
    // With 1019 bytes in front, the five bytes of "{\rtf" end exactly at byte 1024 and are still
    // found. At 1024 they begin past the limit and the content counts as plain text.
    Extract(0x09, std::string(1019, 'j') + "{\\rtf1 x}");
    EXPECT_EQ(last_format_, 8);
}

TEST_F(DocumentsTest, AnEndAnsweredByTheHandlerStopsLaterSteps) {
    for (const std::string& content : {std::string("{\\rtf1 x}"), WordFile(u"one\rtwo\r")}) {
        out_.texts.clear();
        // The handler asks to stop at its first delivery, so "two" from the Word file must not
        // arrive. Feeding the same extractor again repeats the end result without a delivery, and
        // destroying it still returns 0.
        out_.answer = TE_END_OF_DOCUMENT;
        TExtractor* e = Make(0x28);
        Feed(e, content);
        const size_t delivered = out_.texts.size();
        EXPECT_EQ(delivered, 1u);
        EXPECT_EQ(Feed(e, content), TE_END_OF_DOCUMENT);
        EXPECT_EQ(out_.texts.size(), delivered);
        EXPECT_EQ(TExtractor::ProcessAndDestroy(e, nullptr, 0), 0);
    }
}

}  // namespace
