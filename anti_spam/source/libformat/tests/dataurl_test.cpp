/*
 * Tests the parser for data: URLs and the record it returns. A URL goes in as a pair of pointers;
 * an accepted one gives a shared record with type, subtype, parameters and payload, and a refused
 * one gives an empty pointer and a log line. The fixture's counting allocator lets the later tests
 * check that memory is returned and that failed allocations are survived.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "DataURL.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/paths.h"

namespace {

class DataUrlTest : public ::testing::Test {
protected:
    std::shared_ptr<zel::DataURL_Record> Parse(const std::string& url) {
        return parser_->Parse(url.data(), url.data() + url.size());
    }

    // Declared before the parser so that it is destroyed after it; the parser is created from this
    // allocator.
    vextest::CountingAllocator allocator_;
    AllocatedObject<zel::DataURL_Parser> parser_ = zel::DataURL_Parser::Create(allocator_.get());
};

std::string Bytes(const zel::ByteArray& data) { return std::string(data.begin(), data.end()); }

TEST_F(DataUrlTest, AcceptedUrls) {
    struct Case {
        std::string url;
        std::string type, subtype;
        std::vector<std::string> params;
        bool base64;
        std::string payload;
    };
    // Without a media type the record says text/plain. Empty parameters between semicolons are
    // dropped, base64 becomes a flag instead of a parameter, and a colon may be part of the
    // subtype. Payloads are compared undecoded, so "%20" stays as written.
    const Case cases[] = {
        {"data:,A%20brief%20note", "text", "plain", {}, false, "A%20brief%20note"},
        {"data:,Hello", "text", "plain", {}, false, "Hello"},
        {"data:text/plain;base64,SGk=", "text", "plain", {}, true, "SGk="},
        {"data:text/plain;charset=utf-8;base64,SGk=", "text", "plain", {"charset=utf-8"}, true, "SGk="},
        {"data:;base64,SGk=", "text", "plain", {}, true, "SGk="},
        {"data:text/html;;charset=x;a=b,<p>", "text", "html", {"charset=x", "a=b"}, false, "<p>"},
        {"data:application/xop+xml:XOP,z", "application", "xop+xml:XOP", {}, false, "z"},
        {"data:image/png,", "image", "png", {}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto record = Parse(c.url);
        ASSERT_TRUE(record);
        EXPECT_STREQ(record->GetType(), c.type.c_str());
        EXPECT_STREQ(record->GetSubtype(), c.subtype.c_str());
        ASSERT_EQ(record->GetParamCount(), c.params.size());
        for (size_t i = 0; i < c.params.size(); ++i) {
            EXPECT_STREQ(record->get_param_by_idx(i), c.params[i].c_str());
        }
        // The first index past the end gives null, not an error.
        EXPECT_EQ(record->get_param_by_idx(c.params.size()), nullptr);
        EXPECT_EQ(record->IsBase64(), c.base64);
        EXPECT_EQ(Bytes(record->get_data(false)), c.payload);
    }
}

TEST_F(DataUrlTest, RejectedUrlsLogTheirReason) {
    struct Case {
        std::string url;
        int level;
        const char* message;
    };
    // "Missing data block" also covers media types that are not accepted, such as image/webp or
    // upper-case IMAGE/PNG, although a comma is present. A parameter needs exactly one "=", and
    // parameters other than base64 are refused when the type is left out. The prefix is
    // case-sensitive.
    const Case cases[] = {
        {"data:image/webp;base64,AAAA", VEX_LOG_WARNING, "Missing data block"},
        {"data:IMAGE/PNG,x", VEX_LOG_WARNING, "Missing data block"},
        {"data:text/plain", VEX_LOG_WARNING, "Missing data block"},
        {"data:;charset=x,y", VEX_LOG_ERROR, "Invalid parameter"},
        {"data:text/plain;x,y", VEX_LOG_ERROR, "Invalid parameter"},
        {"data:text/plain;a=b=c,x", VEX_LOG_ERROR, "Unexpected multiple assigns in parameter"},
        {"DATA:,x", VEX_LOG_ERROR, "Expecting data:"},
        {"data", VEX_LOG_ERROR, "Expecting data:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        vextest::LogCapture log(VEX_LOG_WARNING);
        EXPECT_FALSE(Parse(c.url));
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].level, c.level);
        EXPECT_EQ(log.lines()[0].text, std::string("Parse: ParseError exception caught: ") + c.message);
    }
    vextest::LogCapture log(VEX_LOG_WARNING);
    // A null range is refused by a different path, with its own message that ends in a space.
    EXPECT_FALSE(parser_->Parse(nullptr, nullptr));
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Parse: Exception caught: Invalid arguments "});
}

TEST_F(DataUrlTest, DecodesBase64AndKeepsEscapes) {
    // The RFC 2397 example image: a small GIF, compared with the bytes beside it.
    std::ifstream in(vextest::FixturePath("rfc2397.gif"), std::ios::binary);
    const std::string gif((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(gif.empty());
    std::ifstream url_in(vextest::FixturePath("rfc2397.url"));
    std::string url((std::istreambuf_iterator<char>(url_in)), std::istreambuf_iterator<char>());
    // A line end left by the text file would otherwise become part of the base64 payload.
    while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) {
        url.pop_back();
    }
    auto image = Parse(url);
    ASSERT_TRUE(image);
    EXPECT_STREQ(image->GetType(), "image");
    EXPECT_STREQ(image->GetSubtype(), "gif");
    EXPECT_EQ(Bytes(image->get_data(true)), gif);

    auto text = Parse("data:text/plain;base64,SGk=");
    ASSERT_TRUE(text);
    EXPECT_EQ(Bytes(text->get_data(true)), "Hi");

    auto escaped = Parse("data:,Hello%20World");
    ASSERT_TRUE(escaped);
    vextest::LogCapture log(VEX_LOG_WARNING);
    // Asking for decoding changes nothing when the URL is not base64: the escapes come back as
    // written and a warning is logged.
    EXPECT_EQ(Bytes(escaped->get_data(true)), "Hello%20World");
    EXPECT_TRUE(log.Contains("get_data: Data isn't decoded because Hex is not supported yet."));
}

TEST_F(DataUrlTest, ParametersByNameAndEmptiness) {
    auto record = Parse("data:text/plain;charset=utf-8;char=x,abc");
    ASSERT_TRUE(record);
    // Names are compared whole. "char" must not stop at the earlier "charset", and "chars", a
    // prefix of it, finds nothing. The result is the full "name=value" text.
    EXPECT_STREQ(record->get_param_by_name("char"), "char=x");
    EXPECT_STREQ(record->get_param_by_name("charset"), "charset=utf-8");
    EXPECT_EQ(record->get_param_by_name("chars"), nullptr);
    EXPECT_EQ(record->get_param_by_name(nullptr), nullptr);
    EXPECT_FALSE(record->IsEmpty());
    auto empty = Parse("data:,");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->IsEmpty());
}

TEST_F(DataUrlTest, IsDataUrlNeedsMoreThanThePrefix) {
    auto is = [&](const std::string& s) { return parser_->IsDataUrl(s.data(), s.data() + s.size()); };
    EXPECT_TRUE(is("data:,x"));
    // The bare prefix has no comma and so no data block, which makes it fail although it starts
    // correctly.
    EXPECT_FALSE(is("data:"));
    EXPECT_FALSE(is("DATA:,x"));
    EXPECT_FALSE(parser_->IsDataUrl(nullptr, nullptr));
}

// The parser is destroyed at the end of the inner block while the record is still in use. The
// parameter is long so that its text needs memory of its own instead of fitting inside a string
// object.
TEST_F(DataUrlTest, RecordOutlivesParserAndReturnsItsMemory) {
    std::shared_ptr<zel::DataURL_Record> record;
    {
        auto parser = zel::DataURL_Parser::Create(allocator_.get());
        record = parser->Parse("data:text/plain;charset=a-very-long-charset-name-beyond-inline,payload payload",
                               nullptr);
        EXPECT_FALSE(record);  // a null end is refused
        const std::string url = "data:text/plain;charset=a-very-long-charset-name-beyond-inline,payload payload";
        record = parser->Parse(url.data(), url.data() + url.size());
    }
    ASSERT_TRUE(record);
    EXPECT_STREQ(record->get_param_by_idx(0), "charset=a-very-long-charset-name-beyond-inline");
    // The fixture's parser holds memory from the same allocator, so it has to go as well before
    // the count can reach zero.
    parser_.reset();
    record.reset();
    EXPECT_EQ(allocator_.live_blocks(), 0u) << allocator_.LeakReport();
}

TEST_F(DataUrlTest, RefusedMemoryGivesAnEmptyPointer) {
    const std::string url = "data:text/plain;charset=a-very-long-charset-name-beyond-inline,payload";
    // Fails the first allocation, then the second, and so on up to the eleventh. Each parse must
    // give either an empty pointer or a usable record, and must not let an exception escape.
    for (uint64_t n = 1; n < 12; ++n) {
        allocator_.FailNth(n);
        vextest::LogCapture log(VEX_LOG_QUIET);
        auto record = Parse(url);
        if (record) {
            EXPECT_STREQ(record->GetType(), "text");
        }
    }
    allocator_.FailNone();
    // The same parser must still work once memory is available again.
    EXPECT_TRUE(Parse(url));
}

}  // namespace
