/*
 * Checks how the value of a Received field is split into eight items and which issues are reported
 * for odd input. Each value goes through two objects: ReceivedFieldParser supplies the issues and
 * MimeReceivedField the items, so a table row pins both results for the same text. The last test
 * covers the name lookups and the behaviour when memory runs out.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "received_field.h"
#include "testing/engine/counting_allocator.h"

namespace {

struct Items {
    std::vector<std::string> texts;  // 8 items, "-" when absent, "[x]" for literals
    std::vector<std::string> issues;
};

// Texts and issues are copied into std::string, so the result does not depend on the parser, the
// field or the allocator, which all end with this call.
Items Parse(const std::string& value) {
    vextest::CountingAllocator alloc;
    Items r;
    ReceivedFieldParser parser(alloc, value.c_str(), -1);
    parser.Run();
    for (const MimeIssueList::Issue* i = parser.Issues().First(); i; i = i->next) r.issues.push_back(i->text);
    MimeReceivedField field(alloc);
    field.Parse(value.c_str());
    for (int i = 0; i < 8; ++i) {
        // Starts nonzero, so an item whose flag Get left unset would show up in brackets and fail
        // a row that expects plain text.
        int32_t flag = -1;
        const char* text = field.Get(i, &flag);
        r.texts.push_back(!text ? "-" : flag ? "[" + std::string(text) + "]" : text);
    }
    return r;
}

using V = std::vector<std::string>;

TEST(ReceivedField, ExampleFromAndByItems) {
    const Items r = Parse("from mx.example.org (helo.example.net [192.0.2.7])\r\n\tby relay.example.com (Relay) "
                          "with ESMTP id 12345; Tue, 1 Jan 2030 00:00:00 +0000");
    // Items 0 to 3 belong to the from part, the name and then the addresses in its comment; the by
    // part starts at item 4. The folded line between the two parts counts as plain space.
    EXPECT_EQ(r.texts, (V{"mx.example.org", "helo.example.net", "[192.0.2.7]", "-", "relay.example.com", "Relay", "-", "-"}));
    EXPECT_TRUE(r.issues.empty());
}

TEST(ReceivedField, ItemsAndIssuesOfOddValues) {
    struct Case {
        const char* value;
        V texts;
        // Positions in the messages are zero-based offsets into the value: in the first row n4.e,
        // the fourth address in a comment with room for three, starts at 26.
        V issues;
    } cases[] = {
        {"from h1.a (n1.b n2.c n3.d n4.e) by x.y ;",
         {"h1.a", "n1.b", "n2.c", "n3.d", "x.y", "-", "-", "-"},
         {"Received field parser: unexpected address at 26"}},
        {"from h1.a h2.b by x.y ;",
         {"h1.a", "-", "-", "-", "x.y", "-", "-", "-"},
         {"Received field parser: wrong address position at 10 for FROM domain addr_ind=1, comment=0, len=4"}},
        {"from h1.a with by x.y ;",
         {"h1.a", "-", "-", "-", "x.y", "-", "-", "-"},
         {"Received field parser: wrong address position at 10 for FROM domain addr_ind=1, comment=0, len=4"}},
        {"from [192.0.2.7] by x.y",
         {"[192.0.2.7]", "-", "-", "-", "-", "-", "-", "-"},
         {}},
        {"from h1.a (n1.b \"q\" n2.c) by x.y.",
         {"h1.a", "n1.b", "-", "-", "-", "-", "-", "-"},
         {"Received field parser: unknown token, \"q\""}},
        {"from host.example. by x.y ;", {"host.example.", "-", "-", "-", "x.y", "-", "-", "-"}, {}},
        {"from host.example(c.d) by x.y ;", {"-", "c.d", "-", "-", "x.y", "-", "-", "-"}, {}},
        {"by x.y", {"-", "-", "-", "-", "-", "-", "-", "-"}, {"Received field parser: unexpected BY part at 0"}},
        {"with smtp", {"-", "-", "-", "-", "-", "-", "-", "-"}, {"Received field parser: unexpected OPT-INFO part at 0"}},
        {"a.b c", {"-", "-", "-", "-", "-", "-", "-", "-"}, {"Received field parser: unexpected address at 0"}},
        {"from a.b ; date", {"a.b", "-", "-", "-", "-", "-", "-", "-"}, {"Received field parser: unexpected DATE part at 9"}},
        {"from a@b by c", {"-", "-", "-", "-", "-", "-", "-", "-"}, {"Received field parser: unknown token, a@"}},
        {"", {"-", "-", "-", "-", "-", "-", "-", "-"}, {"ReceivedFieldParser: zero length header passed"}},
        {"from localhost (127.0.0.1) by x", {"localhost", "127.0.0.1", "-", "-", "-", "-", "-", "-"}, {}},
    };
    for (const Case& c : cases) {
        const Items r = Parse(c.value);
        EXPECT_EQ(r.texts, c.texts) << c.value;
        EXPECT_EQ(r.issues, c.issues) << c.value;
    }
}

TEST(ReceivedField, NamesAndMemoryFailure) {
    EXPECT_STREQ(ReceivedTokenName(11), "TOK_ADDRESS_LITERAL");
    // 11 is the last token with a name; the next number gets the fallback text instead of a read
    // past the table.
    EXPECT_STREQ(ReceivedTokenName(12), "Token not found");
    EXPECT_STREQ(ReceivedEventName(3), "EV_COMMENT_END");
    vextest::CountingAllocator alloc;
    MimeReceivedField field(alloc);
    // Set only after the field is constructed, so the exception has to come from Parse.
    alloc.FailAll();
    EXPECT_THROW(field.Parse("from a.b (c.d) by e.f ;"), VEXErrorException);
    alloc.FailNone();
    // The same field is used again to show that a Parse ended by an exception leaves it usable.
    EXPECT_EQ(field.Parse("from a.b by e.f ;"), 0);
    int32_t flag;
    EXPECT_STREQ(field.get_by_domain(&flag), "e.f");
}

}  // namespace
