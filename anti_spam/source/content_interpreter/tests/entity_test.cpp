/*
 * Tests ContentEntity on its own, without the interpreter that normally fills it. Where a test
 * needs a MIME entity, Parsed parses a short message and the test attaches the root by hand, then
 * makes the calls that set type, name or views. CountingAllocator exposes leaked blocks and
 * simulates exhausted memory, while CountingCalls counts the filter objects given back.
 */
#include "content_entity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "DIdavo/VEXError.h"
#include "mime_parser.h"
#include "streams.h"
#include "testing/engine/counting_calls.h"
#include "testing/engine/counting_allocator.h"

namespace {

// Owns the parser whose entities the tests attach, so it is declared before the ContentEntity and
// outlives it. The message goes in as one final piece.
struct Parsed {
    explicit Parsed(const VEXAllocator* a, const std::string& message) : parser(a) {
        EXPECT_EQ(parser.Put(message.data(), message.size(), true), MimeParser::kPutAccepted);
    }
    MimeParser parser;
};


// The fields take 4 + 8 + 8 = 20 bytes. Natural alignment would put 4 bytes of padding after the
// kind, and the comparison would fail.
TEST(EntityTest, UrlRangeRecordIsPackedLittleEndian) {
    // struct.pack('<IQQ', 9, 0x0102030405060708, 0x1122) from Python.
    const unsigned char expected[20] = {9, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 0x22, 0x11, 0, 0, 0, 0, 0, 0};
    UrlRangeRecord record{9, 0x0102030405060708ull, 0x1122};
    EXPECT_EQ(std::memcmp(&record, expected, sizeof expected), 0);
}

TEST(EntityTest, ViewCopiesEndInOneNul) {
    vextest::CountingAllocator allocator;
    ContentEntity entity(allocator, nullptr, nullptr);
    ASSERT_EQ(entity.CopyView(ContentEntity::kSubject, "abc", 3), 0);
    uint64_t n = 0;
    const char* subject = entity.GetSubject(&n);
    // The length leaves out the NUL that the copy added. Below, a NUL that was part of the input
    // is counted, so the same visible length gives 4.
    EXPECT_EQ(n, 3u);
    EXPECT_STREQ(subject, "abc");
    // Text already ending in NUL takes exactly its length: the next chunk of the pool starts there.
    const char with_nul[] = "xyz";
    ASSERT_EQ(entity.CopyView(ContentEntity::kFileName, with_nul, 4), 0);
    const char* name = entity.GetFileName(&n);
    EXPECT_EQ(n, 4u);
    EXPECT_STREQ(name, "xyz");
    // Both calls give 4: three letters with their own NUL, and three letters for which one is
    // added. Empty text still needs 1 byte.
    EXPECT_EQ(ContentEntity::CopySize(with_nul, 4), 4u);
    EXPECT_EQ(ContentEntity::CopySize("xyz", 3), 4u);
    EXPECT_EQ(ContentEntity::CopySize("", 0), 1u);
    ASSERT_EQ(entity.CopyView(ContentEntity::kVisibleText, "", 0), 0);
    EXPECT_STREQ(entity.GetVisibleText(&n), "");
}

// Loops over the URLs stop at this null, so the index equal to the count must be answered and the
// length set to 0.
TEST(EntityTest, UrlAtCountIsNull) {
    vextest::CountingAllocator allocator;
    ContentEntity entity(allocator, nullptr, nullptr);
    const char* urls[] = {"http://a", "http://b"};
    uint64_t lengths[] = {8, 8};
    entity.SetUrls(urls, lengths, 2);
    uint64_t n = 0;
    EXPECT_STREQ(entity.GetUrl(1, &n), "http://b");
    EXPECT_EQ(entity.GetUrl(2, &n), nullptr);
    EXPECT_EQ(n, 0u);
}

// The last dot decides and case does not matter. An unknown or empty extension gives 0, while a
// name without a dot gives -1.
TEST(EntityTest, ExtensionTable) {
    const struct {
        const char* name;
        int32_t kind;
    } cases[] = {{"r.TXT", 1}, {"a.tar.gz", 2048}, {"a.", 0}, {"REPORT.PDF", 64}, {"x.xls", 0},
                 {"page.Html", 4}, {"s.p7s", 1024}, {"no_dot", -1}};
    for (const auto& c : cases) EXPECT_EQ(ExtensionKindOfName(c.name, std::strlen(c.name)), c.kind) << c.name;
}

// A header without a type, or with a type but no subtype, ends as 2/2, the codes of text/plain.
// The type codes are copied before ApplyDefaultType, since it fills in what they leave open.
TEST(EntityTest, ExtensionKindAndDefaultTypeFromTheMimeEntity) {
    vextest::CountingAllocator allocator;
    const struct {
        const char* headers;
        int32_t extension;
        int32_t type, subtype;
    } cases[] = {
        {"Content-Type: application/octet-stream; name=\"REPORT.PDF\"\r\n", 64, 5, 0},
        {"Content-Type: text/plain\r\nContent-Disposition: attachment; filename=a.tar.gz\r\n", 2048, 2, 2},
        {"Subject: none\r\n", 0, 2, 2},
        {"Content-Type: text\r\n", 0, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        Parsed parsed(allocator, std::string(c.headers) + "\r\nbody\r\n");
        ContentEntity entity(allocator, nullptr, nullptr);
        MimeEntity* mime = parsed.parser.GetRootEntity();
        ASSERT_NE(mime, nullptr);
        entity.AttachMimeEntity(mime);
        entity.SetTypeCode(mime->GetContentType()->Code());
        entity.SetSubtypeCode(mime->GetContentType()->SubtypeCode());
        entity.ApplyDefaultType();
        entity.SetExtensionKindFromName();
        EXPECT_EQ(entity.GetExtensionKind(), c.extension);
        EXPECT_EQ(*entity.GetTypeCode(), c.type);
        // The subtype is compared for text alone, so the 0 in the first row is not checked.
        if (c.type == 2) EXPECT_EQ(*entity.GetSubtypeCode(), c.subtype);
    }
}

TEST(EntityTest, PlainBodyOnlyForTextPlain) {
    vextest::CountingAllocator allocator;
    Parsed html(allocator, "Content-Type: text/html\r\n\r\n<p>x</p>\r\n");
    ContentEntity entity(allocator, nullptr, nullptr);
    entity.AttachMimeEntity(html.parser.GetRootEntity());
    // Starts at a value other than 0, so the test proves that the getter clears the length when it
    // returns null.
    uint64_t n = 7;
    EXPECT_EQ(entity.GetPlainBody(&n), nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_NE(entity.GetBody(&n), nullptr);
    EXPECT_GT(n, 0u);

    Parsed plain(allocator, "Content-Type: text/plain\r\n\r\nhello\r\n");
    ContentEntity entity2(allocator, nullptr, nullptr);
    entity2.AttachMimeEntity(plain.parser.GetRootEntity());
    const char* body = entity2.GetPlainBody(&n);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(std::string(body, n).substr(0, 5), "hello");

    // A stored body needs no MIME entity. GetPlainBody returns its text here with a length of 0,
    // so 0 does not mean that the text is missing.
    ContentEntity text(allocator, nullptr, nullptr);
    ASSERT_EQ(text.SetStoredBody("piece", 5, 22), 0);
    EXPECT_STREQ(text.GetPlainBody(&n), "piece");
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(text.GetCodePage(), 22);
}

// AddChild puts the new child in front, so adding b and then a gives a, b. AddSibling links c
// right behind a, giving a, c, b, and also sets its parent.
TEST(EntityTest, TreeLinks) {
    vextest::CountingAllocator allocator;
    ContentEntity root(allocator, nullptr, nullptr), a(allocator, nullptr, nullptr),
        b(allocator, nullptr, nullptr), c(allocator, nullptr, nullptr);
    root.AddChild(&b);
    root.AddChild(&a);  // first among the children
    a.AddSibling(&c);   // directly after a
    EXPECT_EQ(root.FirstChild(), &a);
    EXPECT_EQ(a.NextSibling(), &c);
    EXPECT_EQ(c.NextSibling(), &b);
    EXPECT_EQ(c.Parent(), &root);
    EXPECT_EQ(b.Parent(), &root);
}

// Neither the MIME entity nor the file name is enough alone. Once both are there the attachment is
// made on the first request, kept, and returned again; it points at the entity's body without a
// copy.
TEST(EntityTest, AttachmentNeedsFileNameAndMimeEntity) {
    vextest::CountingAllocator allocator;
    Parsed parsed(allocator, "Content-Type: application/octet-stream; name=r.bin\r\n\r\nbytes\r\n");
    ContentEntity entity(allocator, nullptr, nullptr);
    EXPECT_EQ(entity.GetAttachment(), nullptr);
    entity.AttachMimeEntity(parsed.parser.GetRootEntity());
    EXPECT_EQ(entity.GetAttachment(), nullptr);
    ASSERT_EQ(entity.CopyView(ContentEntity::kFileName, "r.bin", 5), 0);
    mime::Attachment* attachment = entity.GetAttachment();
    ASSERT_NE(attachment, nullptr);
    EXPECT_STREQ(attachment->GetPath(), "r.bin");
    EXPECT_EQ(entity.GetAttachment(), attachment);
    uint64_t n = 0;
    EXPECT_EQ(attachment->GetData(), entity.GetBody(&n));
    EXPECT_EQ(attachment->GetSize(), n);
}

TEST(EntityTest, DestructionFreesEverything) {
    vextest::CountingAllocator allocator;
    CountingCalls calls;
    {
        // The parser draws on the same allocator, so the inner scope must end before the live
        // blocks are counted.
        Parsed parsed(allocator, "Content-Type: application/zip; name=r.zip\r\n\r\nPK\r\n");
        auto* entity = new ContentEntity(allocator, nullptr, &calls);
        entity->AttachMimeEntity(parsed.parser.GetRootEntity());
        entity->CopyView(ContentEntity::kFileName, "r.zip", 5);
        ASSERT_NE(entity->GetAttachment(), nullptr);
        // Plain stack addresses serve as filter objects, because CountingCalls has to count the
        // frees and not release anything.
        int dummy[4];
        entity->SetFilterResult(&dummy[0]);
        entity->SetFilterResult(&dummy[1]);  // the previous one is freed
        EXPECT_EQ(calls.freed, 1);
        entity->SetWorkList(&dummy[2]);
        entity->SetFoundTerms(&dummy[3]);
        entity->SetResultSet(&dummy[0]);
        delete entity;
        // One free came from replacing the first result; the destructor adds the second result,
        // the work list, the found terms and the result set, which makes 5.
        EXPECT_EQ(calls.freed, 5);
    }
    EXPECT_EQ(allocator.live_blocks(), 0u) << allocator.LeakReport();
}

// The constructor itself must throw, since it already needs memory for the pool. Without a throw,
// FAIL ends the test.
TEST(EntityTest, PoolFailureThrowsNoMemory) {
    vextest::CountingAllocator allocator;
    allocator.FailAll();
    try {
        ContentEntity entity(allocator, nullptr, nullptr);
        FAIL();
    } catch (const VEXErrorException& e) {
        EXPECT_EQ(e.code, VEX_ERROR_NO_MEMORY);
    }
}

}  // namespace
