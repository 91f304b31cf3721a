/*
 * Pins down the small rules around compiling an update, with no base being built: how a tagged
 * line is found in a type list, which file names are refused, and what DBCompiler demands of its
 * paths and constructor arguments. The last tests fix the exact bytes that client configuration
 * records encode to. Each test creates its own allocator or fixture, so none depends on another
 * having run.
 */
#include <gtest/gtest.h>

#include "cloud_records/ClientConfig.h"
#include "compiler_fixture.h"
#include "dwc/encoding.h"

namespace {

// One search: start is the offset where it begins, and position is the tag's offset in the whole
// list, or -1 when nothing is found. In that case value is not compared.
struct Lookup {
    const char* list;
    const char* tag;
    int64_t start;
    int64_t position;
    const char* value;
};

TEST(TypeList, FindsTaggedLines) {
    vextest::CountingAllocator alloc;
    // In "cfb t\nlua  b \n" the first line fills offsets 0 to 5, so the tag is at 6, and the value
    // "b" has lost the blanks on both sides.
    const Lookup cases[] = {
        {"lua a.sqz\n", "lua ", 0, 0, "a.sqz"},
        {"cfb t\nlua  b \n", "lua ", 0, 6, "b"},
        {"xlua c\n", "lua ", 0, 1, "c"},     // no anchoring to the start of a line
        {"lua lua d\n", "lua ", 0, 4, "d"},  // the last tag on the line counts
        {"lua a\nlua b\n", "lua ", 1, 6, "b"},
        {"lua a", "lua ", 0, -1, ""},  // no line end after the tag
        {"cfb a\n", "lua ", 0, -1, ""},
        {"ivh a, full\n", "ivh ", 0, 0, "a, full"},
        {"", "lua ", 0, -1, ""},
    };
    for (const Lookup& c : cases) {
        TEString<char> list(alloc, c.list, -1);
        TEString<char> value(alloc);
        // No case expects 99, so a search that leaves position unwritten fails the comparison,
        // also when nothing is found.
        int64_t position = 99;
        // Finding nothing is not an error: the call still returns 0, and only position tells.
        ASSERT_EQ(FindTypeListEntry(list, c.tag, c.start, &position, &value), 0) << c.list;
        EXPECT_EQ(position, c.position) << c.list;
        if (c.position >= 0) {
            EXPECT_EQ(std::string(value.Data(), value.Length()), c.value) << c.list;
        }
    }
}

TEST(TypeList, RefusesNamesOutsideTheFolder) {
    vextest::CountingAllocator alloc;
    // Two dots in a row are refused even inside a name, as "x..y" shows, while single dots pass
    // wherever they stand.
    for (const char* bad : {"../x", "a/b", "a\\b", "..", "x..y"}) {
        EXPECT_FALSE(IsPlainUpdateFileName(TEString<char>(alloc, bad, -1))) << bad;
    }
    for (const char* good : {"a.sqz", "lists.wip", ".hidden", "a.b.c"}) {
        EXPECT_TRUE(IsPlainUpdateFileName(TEString<char>(alloc, good, -1))) << good;
    }
}

TEST(SetPaths, ChecksItsArguments) {
    compilertest::CompilerFixture f;
    DBCompiler compiler(&f.locator, f.context, f.alloc);
    // The three refusals share the return value 1, so the position in the logged text is what
    // tells which argument was refused.
    EXPECT_EQ(compiler.SetPaths({nullptr, "/o", nullptr, "/b"}), 1);
    EXPECT_TRUE(f.log.Contains(
        "init: can't perform AssignStringAndDirEnd operation(Engine/db_compiler at 1509),error code = 1"));
    EXPECT_EQ(compiler.SetPaths({"/u", "", nullptr, "/b"}), 1);
    EXPECT_TRUE(f.log.Contains("(Engine/db_compiler at 1515)"));
    EXPECT_EQ(compiler.SetPaths({"/u", "/o", nullptr, ""}), 1);
    EXPECT_TRUE(f.log.Contains("init: invalid argument (Engine/db_compiler at 1520),error code = 0"));
    EXPECT_EQ(compiler.SetPaths({"/u\\", "/o", "/r", "/b"}), 0);
}

TEST(Construction, NeedsAShinglesWriterAndImageSignatures) {
    compilertest::CompilerFixture f;
    try {
        DBCompiler compiler(nullptr, f.context, f.alloc);
        FAIL() << "made without a shingles writer";
    } catch (const VEXErrorException& e) {
        // The code tells the two causes apart: 255 for the missing writer, 28 for the missing
        // interface.
        EXPECT_EQ(e.code, 255);
    }
    dynamic_context_t* bare = CreateDynamicContext(f.alloc);
    try {
        DBCompiler compiler(&f.locator, bare, f.alloc);
        FAIL() << "made without the image-signature interface";
    } catch (const VEXErrorException& e) {
        EXPECT_EQ(e.code, 28);
    }
    DestroyDynamicContext(bare);
}

}  // namespace

namespace {

std::string Encoded(const dwc::Atom& record) {
    vextest::CountingAllocator alloc;
    TEString<char> out(alloc);
    EXPECT_EQ(record.Encode(dwc::AppendToEStringSink, &out).status, 0);
    // A std::string must not be built from a null pointer, so a buffer without storage is turned
    // into empty text.
    return std::string(out.Data() != nullptr ? out.Data() : "", out.Length());
}

TEST(ClientConfigRecords, EncodeAsTheProtocolWritesThem) {
    vextest::CountingAllocator alloc;
    dwc::ClientConfigItem alive(alloc);
    alive.Select(12);
    *alive.Get_Common_AliveUpdateInterval() = 60;
    // Selector 12, one byte of content, then 60.
    EXPECT_EQ(Encoded(alive), "\x0c\x01\x3c");
    dwc::ClientConfigItem servers(alloc);
    servers.Select(dwc::ClientConfigItem::kTransportServers);
    servers.Get_Transport_Servers()->EmplaceBack(alloc.get(), "a", 1, 443);
    // After the selector 9 come five bytes of content. The last two are 443 in groups of seven
    // bits, lowest first: 0xbb gives 59, and 3 * 128 adds 384.
    EXPECT_EQ(Encoded(servers), "\x09\x05\x01\x01\x61\xbb\x03");
    dwc::ClientConfigItem text(alloc);
    text.Select(dwc::ClientConfigItem::kTransportCACert);
    text.Get_Transport_CACert()->Assign("CA", 2);
    // The literal is split because "\x02CA" would be read as one long hex escape. Its five bytes
    // are the selector, a content length of 3, a text length of 2 and the text.
    EXPECT_EQ(Encoded(text), std::string("\x0b\x03\x02"
                                         "CA",
                                         5));
    dwc::ClientInternalItem stamp(alloc);
    stamp.Select(dwc::ClientInternalItem::kOfflineBasesTimestamp);
    *stamp.Get_OfflineBasesTimestamp() = 300;
    // 300 is written as 0xac 0x02, that is 44 + 2 * 128.
    EXPECT_EQ(Encoded(stamp), "\x03\x02\xac\x02");
}

}  // namespace
