/*
 * Checks XML parsing and writing against literal documents, comparing codes, error texts and exact
 * bytes. Some tests hang a small static description on the root before parsing, to see what is
 * kept, dropped or refused. Others run under a counting allocator, which must show no live blocks
 * once the tree and the error string are gone. The byte maps and the entity escaping are tested
 * directly.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ExpatByteMaps.h"
#include "ParsXMLFile.h"
#include "XMLTag.h"
#include "testing/engine/context_builder.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/codepage/codepage_context.h"

namespace {

// A string without a buffer becomes "", since std::string must not be built from a null pointer.
std::string Str(const ConstTEString<char>& s) { return s.Data() ? std::string(s.Data(), s.Length()) : ""; }

struct Parsed {
    int rc;
    std::string error;
};

// Returns code and error text together. A description has to be set on the root before the call.
Parsed Parse(const std::string& xml, XMLTag* root, int32_t target = 0, bool with_context = true) {
    TEString<char> error(vex_default_allocator());
    int rc = ParseXmlBuffer(vex_default_allocator(), with_context ? vextest::SharedCodepageContext() : nullptr, xml.data(),
                            static_cast<int64_t>(xml.size()), root, &error, target);
    return {rc, Str(error)};
}

TEST(ParseXmlBuffer, ErrorTable) {
    // A declaration without an encoding is refused, yet a document with no declaration at all is
    // read as UTF-8. The empty document counts as success.
    struct Case {
        const char* xml;
        int rc;
        const char* error;
    } cases[] = {
        {"", 0, ""},
        {"<?xml version=\"1.0\"?>\n<a/>", 16, "unknown XML charset (line 1)"},
        {"<?xml version=\"1.0\" encoding=\"iso-8859-2\"?>\n<a/>", 16, "unknown encoding (line 1)"},
        {"<a><b></a>", 16, "mismatched tag (line 1)"},
        {"<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n<a>\xCF</a>", 0, ""},
        {"<a>\xD0\x9F</a>", 0, ""},
    };
    for (const Case& c : cases) {
        XMLTag root(vex_default_allocator());
        Parsed p = Parse(c.xml, &root);
        EXPECT_EQ(p.rc, c.rc) << c.xml;
        EXPECT_EQ(p.error, c.error) << c.xml;
    }
}

TEST(ParseXmlBuffer, EmptyBufferLeavesAnEmptyRoot) {
    XMLTag root(vex_default_allocator());
    // The old name shows that the root is emptied even when there is nothing to parse.
    root.name.Assign("old", 3);
    ASSERT_EQ(Parse("", &root).rc, 0);
    EXPECT_EQ(root.name.Length(), 0);
    EXPECT_EQ(root.ChildCount(), 0);
}

// expat hands over UTF-8 whatever the declaration says; target 0 keeps it so, another target is
// converted from UTF-8.
TEST(ParseXmlBuffer, DeclaredSingleBytePageComesOutInTheTarget) {
    // Each windows-1251 byte becomes two in UTF-8: CF is U+041F, written D0 9F, and F0 is U+0440,
    // written D1 80. With target 13 the same letters are single bytes again, F0 and D2.
    const std::string cp1251 = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n<a v=\"\xCF\xF0\">\xE8\xE2</a>";
    XMLTag as_is(vex_default_allocator());
    ASSERT_EQ(Parse(cp1251, &as_is).rc, 0);
    EXPECT_EQ(Str(as_is.text), "\xD0\xB8\xD0\xB2");
    EXPECT_EQ(Str(*as_is.GetAttribute("v")), "\xD0\x9F\xD1\x80");
    EXPECT_EQ(as_is.code_page, 22);

    XMLTag koi8(vex_default_allocator());
    ASSERT_EQ(Parse(cp1251, &koi8, 13).rc, 0);
    EXPECT_EQ(Str(koi8.text), "\xC9\xD7");  // iconv -f CP1251 -t KOI8-R
    EXPECT_EQ(Str(*koi8.GetAttribute("v")), "\xF0\xD2");
    EXPECT_EQ(koi8.code_page, 13);
}

// With no descriptor both "c" elements stay, because children go to the array and not to the map,
// where the second would replace the first. Indexes outside 0 to 2 give null.
TEST(ParseXmlBuffer, WithoutDescriptionEverythingIsKeptInOrder) {
    XMLTag root(vex_default_allocator());
    ASSERT_EQ(Parse("<r x=\"1\"><c n=\"a\">t1</c><d/><c n=\"b\">t2</c></r>", &root).rc, 0);
    EXPECT_EQ(Str(root.name), "r");
    EXPECT_TRUE(root.Parsed);
    ASSERT_EQ(root.ChildCount(), 3);
    EXPECT_EQ(Str(*root.ChildAt(0)->GetAttribute("n")), "a");
    EXPECT_EQ(Str(root.ChildAt(0)->text), "t1");
    EXPECT_EQ(Str(root.ChildAt(1)->name), "d");
    EXPECT_EQ(Str(root.ChildAt(2)->text), "t2");
    EXPECT_EQ(root.ChildAt(3), nullptr);
    EXPECT_EQ(root.ChildAt(-1), nullptr);
    EXPECT_EQ(root.GetAttribute("y"), nullptr);
}

// Used as a start check, so it must run when the attributes are already set. False drops the
// element but lets the parse go on.
bool VetoBad(XMLTag* tag) { return tag->GetAttribute("bad") == nullptr; }

// "id" is required, "note" is optional and left out by the writer, and "bad" is allowed by the
// list so that only VetoBad turns it down.
const XMLAttrDesc kItemAttrs[] = {{{"id", 2}, 0, 0}, {{"note", 4}, 1, 1}, {{"bad", 3}, 1, 0}, {{nullptr, 0}, 0, 0}};
const XMLTagDesc kItem = {{"item", 4}, 1, kItemAttrs, nullptr, nullptr, VetoBad};
const XMLTagDesc kOne = {{"one", 3}, 1, nullptr, nullptr, nullptr, nullptr};
// "item" may repeat and goes to the array; "one" is keyed by name, so a later one replaces an
// earlier one.
const XMLChildDesc kRootChildren[] = {{&kItem, 1}, {&kOne, 0}, {nullptr, 0}};
const XMLTagDesc kRoot = {{"root", 4}, 0, nullptr, kRootChildren, nullptr, nullptr};

TEST(ParseXmlBuffer, DescriptionKeysSkipsAndValidates) {
    vextest::LogCapture log;
    XMLTag root(vex_default_allocator());
    root.descriptor = &kRoot;
    // The second "one" wins. Item "a" loses only its unknown attribute, "z" goes with the unknown
    // element around it, and "b" is vetoed, which leaves "a" and "c" in the array.
    Parsed p = Parse(
        "<root>text<one>1</one><one>2</one><item id=\"a\" x=\"?\"/><other><item id=\"z\"/></other>"
        "<item id=\"b\" bad=\"1\"/><item id=\"c\"/></root>",
        &root);
    ASSERT_EQ(p.rc, 0) << p.error;
    EXPECT_EQ(root.text.Length(), 0);  // text not allowed
    ASSERT_NE(root.FindChild("one"), nullptr);
    EXPECT_EQ(Str(root.FindChild("one")->text), "2");
    ASSERT_EQ(root.ChildCount(), 2);
    EXPECT_EQ(Str(*root.ChildAt(0)->GetAttribute("id")), "a");
    EXPECT_EQ(root.ChildAt(0)->GetAttribute("x"), nullptr);
    EXPECT_EQ(Str(*root.ChildAt(1)->GetAttribute("id")), "c");
    EXPECT_TRUE(log.Contains("Unknown XML tag: \"other\", line: 1, skipped."));
    EXPECT_TRUE(log.Contains("Unknown XML attribute: \"x\", line: 1, skipped."));
    EXPECT_TRUE(log.Contains("Invalid XML tag: \"item\", line: 1, skipped."));

    XMLTag missing(vex_default_allocator());
    missing.descriptor = &kRoot;
    EXPECT_EQ(Parse("<root>\n<item/></root>", &missing).error, "attrs validation failed (line 2)");
    XMLTag wrong(vex_default_allocator());
    wrong.descriptor = &kRoot;
    EXPECT_EQ(Parse("<toor/>", &wrong).error, "tag name validation failed (line 1)");
}

TEST(ParseXmlBuffer, HostileDocumentsEndInCodesUnderTheCountingAllocator) {
    const std::string docs[] = {"<a", "<a>&#0;</a>", "<a><b><c></c></b>", std::string(100, '<'),
                                "<?xml version=\"1.0\" encoding=\"koi8-r\"?><a b=\"\xFF\">\x80</a>junk"};
    for (const std::string& doc : docs) {
        // Lives outside the inner block, so it outlasts the root and the error string, whose
        // destructors give their blocks back before the count is read. The return code is not
        // checked here.
        vextest::CountingAllocator counting;
        {
            XMLTag root(counting.get());
            TEString<char> error(counting.get());
            ParseXmlBuffer(counting.get(), vextest::SharedCodepageContext(), doc.data(), static_cast<int64_t>(doc.size()), &root,
                           &error, 0);
        }
        EXPECT_EQ(counting.live_blocks(), 0u) << doc;
    }
}

// Every allocation refused in turn: each ends in a code, and nothing is left behind.
TEST(ParseXmlBuffer, EachRefusedAllocationEndsCleanly) {
    const std::string doc =
        "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n<r a=\"1\" b=\"\xCF\"><c>x</c><d n=\"2\">y<e/></d></r>";
    bool completed = false;
    // Refuses the first allocation, then the second, and so on, until a run gets through with none
    // refused. If the limit of 400 comes first, completed stays false and the last check fails.
    for (uint64_t n = 1; n < 400 && !completed; ++n) {
        vextest::CountingAllocator counting;
        {
            XMLTag root(counting.get());
            root.descriptor = nullptr;
            TEString<char> error(counting.get());
            // Set only once the root and the error string exist, so their constructors are never
            // refused memory.
            counting.FailNth(n);
            int rc = ParseXmlBuffer(counting.get(), vextest::SharedCodepageContext(), doc.data(), static_cast<int64_t>(doc.size()),
                                    &root, &error, 13);
            completed = counting.refused() == 0;
            if (completed) {
                EXPECT_EQ(rc, 0);
                ASSERT_EQ(root.ChildCount(), 2);
            }
        }
        EXPECT_EQ(counting.live_blocks(), 0u) << n;
    }
    EXPECT_TRUE(completed);
}

// Binary mode keeps line ends as written, for an exact comparison. A file that cannot be opened
// gives an empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(WriteXmlFile, WritesEscapedTreeAndReadsBack) {
    vextest::TempDir dir;
    XMLTag root(vex_default_allocator());
    ASSERT_EQ(Parse("<r a=\"x&amp;&quot;y\">ignored<k>a&lt;b&gt;</k><e/></r>", &root).rc, 0);
    root.code_page = 22;
    TEString<char> error(vex_default_allocator());
    std::string path = (dir / "out.xml").string();
    ASSERT_EQ(WriteXmlFile(vex_default_allocator(), vextest::SharedCodepageContext(), path.c_str(), &root, &error), 0);
    // The root's own text beside its children does not reach the file. Children are indented by
    // two spaces, and an element with neither text nor children is written in the short form.
    EXPECT_EQ(ReadAll(path),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<r a=\"x&amp;&quot;y\">\n  <k>a&lt;b&gt;</k>\n  <e/>\n</r>\n");

    XMLTag again(vex_default_allocator());
    ASSERT_EQ(ParseXmlFile(vex_default_allocator(), vextest::SharedCodepageContext(), path.c_str(), &again, &error, 0), 0);
    EXPECT_EQ(Str(*again.GetAttribute("a")), "x&\"y");
    EXPECT_EQ(Str(again.ChildAt(0)->text), "a<b>");

    // One error string serves all these calls, so each exact comparison also shows that the text
    // of the call before was emptied.
    EXPECT_EQ(WriteXmlFile(vex_default_allocator(), nullptr, "/nonexistent/dir/x.xml", &root, &error), 5);
    EXPECT_EQ(Str(error), "Can't write to file");
    // This device opens normally but refuses the data, so the failure comes from writing and not
    // from opening; both give code 5.
    EXPECT_EQ(WriteXmlFile(vex_default_allocator(), nullptr, "/dev/full", &root, &error), 5);
    EXPECT_EQ(Str(error), "Error writing file");
    EXPECT_EQ(ParseXmlFile(vex_default_allocator(), nullptr, "/nonexistent", &again, &error, 0), 4);
    EXPECT_EQ(Str(error), "Can't open file");
    XMLTag unnamed(vex_default_allocator());
    EXPECT_EQ(WriteXmlFile(vex_default_allocator(), nullptr, path.c_str(), &unnamed, &error), 16);
    EXPECT_EQ(Str(error), "Invalid tag");
}

// Entries are Unicode code points indexed by byte. The lower half of each map must be plain ASCII,
// and an id without a map gives null.
TEST(ExpatByteMaps, SixPagesAndTheMacCyrillicCurrencySign) {
    for (uint32_t id : {4u, 5u, 11u, 12u, 13u, 16u}) {
        const int* map = expat_byte_map(id);
        ASSERT_NE(map, nullptr) << id;
        for (int b = 0; b < 0x80; ++b) EXPECT_EQ(map[b], b);
    }
    EXPECT_EQ(expat_byte_map(11)[0xFF], 0x00A4);
    EXPECT_EQ(expat_byte_map(4)[0xC0], 0x0410);
    EXPECT_EQ(expat_byte_map(5)[0x80], 0x20AC);  // the windows-1252 table under id 5
    EXPECT_EQ(expat_byte_map(3), nullptr);
}

TEST(ReplaceAll, SearchesOnAfterTheInsertedText) {
    // Every inserted entity itself begins with &, so a search that started over would match it
    // again without end. Three ampersands must give exactly three entities.
    TEString<char> s(vex_default_allocator(), "a&b&&", -1);
    ASSERT_TRUE(EscapeXmlText(&s));
    EXPECT_EQ(Str(s), "a&amp;b&amp;&amp;");
}

}  // namespace
