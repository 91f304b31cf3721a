/*
 * Checks how VEXFullHeaders builds a header set for each part of a parsed message, and how
 * VEXHeaders looks up, adds, replaces and removes headers in one set. Reading is stateful:
 * GetHeaderValue and GetNewHeader advance through the set, and SetIteratorStart puts them back,
 * which is why it precedes most reads. Parsed holds the parser and is declared before the sets
 * built from it, so it outlives them. The counting allocator of the test fixture shows when a
 * value is cached and can be told to fail.
 */
#include "VEXHeaders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/codepage/codepage_context.h"
#include "mime_parser.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"

namespace {

struct Parsed {
    explicit Parsed(const VEXAllocator* allocator, const std::string& text) : parser(allocator) {
        // EXPECT is used because the fatal ASSERT form returns from the function and does not
        // compile in a constructor. A refused text therefore marks the test as failed but lets it
        // run on.
        EXPECT_EQ(parser.Put(text.data(), text.size(), true), MimeParser::kPutAccepted);
    }
    MimeParser parser;
};

// Continues from the current position and does not rewind, so a second call in a row gives an
// empty list. It yields headers that were added or set, not those that came with the message.
std::vector<std::pair<std::string, std::string>> NewHeaders(VEXHeaders& set) {
    std::vector<std::pair<std::string, std::string>> out;
    const char* name = nullptr;
    const char* value = nullptr;
    while (set.GetNewHeader(&name, &value)) out.emplace_back(name, value);
    return out;
}

class HeadersTest : public ::testing::Test {
protected:
    vextest::CountingAllocator allocator_;
};

TEST_F(HeadersTest, MessageValueMatchesPythonForEachCodePageAndIsCached) {
    Parsed message(allocator_, vextest::ReadFile(vextest::FixturePath("headers.eml")));
    const std::string expected = vextest::ReadFile(vextest::FixturePath("headers.expected"));
    VEXFullHeaders full(allocator_, vextest::SharedCodepageContext());
    ASSERT_TRUE(full.Build(&message.parser));
    VEXHeaders* root = full.GetHeader(0);
    ASSERT_NE(root, nullptr);
    for (int page : {0, 4}) {
        root->SetIteratorStart();
        const char* first = root->GetHeaderValue("subject", page);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(std::string(first), expected) << page;
        const uint64_t calls = allocator_.alloc_calls() + allocator_.realloc_calls();
        root->SetIteratorStart();
        // Compares addresses, not text: the second lookup, in another letter case, must return the
        // stored string itself, and the allocation count below must not move.
        EXPECT_EQ(root->GetHeaderValue("SUBJECT", page), first) << page;
        EXPECT_EQ(allocator_.alloc_calls() + allocator_.realloc_calls(), calls) << page;
    }
    root->SetIteratorStart();
    EXPECT_STREQ(root->GetHeaderValue("X-Plain", 22), "ascii");
}

TEST_F(HeadersTest, AddedHeadersComeOutInBucketOrder) {
    VEXHeaders set(allocator_, nullptr);
    for (const char* name : {"Zeta", "Alpha", "Beta"}) ASSERT_TRUE(set.AddHeader(name, name));
    // The expected order is neither that of insertion nor alphabetical. It follows the buckets of
    // the table, so a different hash or bucket count would change it.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Alpha", "Alpha"}, {"Zeta", "Zeta"}, {"Beta", "Beta"}};
    EXPECT_EQ(NewHeaders(set), expected);
    // The cursor stays at the end until the iteration starts again.
    EXPECT_TRUE(NewHeaders(set).empty());
    set.SetIteratorStart();
    EXPECT_EQ(NewHeaders(set), expected);
}

TEST_F(HeadersTest, OccurrencesOfANameShareOneCounter) {
    VEXHeaders set(allocator_, nullptr);
    ASSERT_TRUE(set.AddHeader("X-A", "1"));
    ASSERT_TRUE(set.AddHeader("x-a", "2"));
    EXPECT_TRUE(set.HasHeader("X-A"));
    set.SetIteratorStart();
    EXPECT_STREQ(set.GetHeaderValue("X-A", 0), "1");
    EXPECT_STREQ(set.GetHeaderValue("X-A", 0), "2");
    EXPECT_EQ(set.GetHeaderValue("X-A", 0), nullptr);
    // Another name in between consumes a step of the same counter.
    set.SetIteratorStart();
    EXPECT_EQ(set.GetHeaderValue("Other", 0), nullptr);
    // The counter starts at 0 and the lookup of "Other" moves it to 1, so this call asks for
    // occurrence 1 of the name, which is "2". Code that mixes names has to rewind before each of
    // them.
    EXPECT_STREQ(set.GetHeaderValue("x-A", 0), "2");
}

TEST_F(HeadersTest, SetAndDelReplaceMessageAndAddedHeaders) {
    Parsed message(allocator_, "Subject: one\r\nSubject: two\r\nX-Keep: k\r\n\r\nbody\r\n");
    VEXFullHeaders full(allocator_, vextest::SharedCodepageContext());
    ASSERT_TRUE(full.Build(&message.parser));
    VEXHeaders& set = *full.GetHeader(0);
    // Replaces every occurrence: both Subject lines of the message disappear and one value
    // remains, listed under the name as spelled in this call.
    ASSERT_TRUE(set.SetHeader("subject", "new"));
    set.SetIteratorStart();
    EXPECT_STREQ(set.GetHeaderValue("Subject", 0), "new");
    EXPECT_EQ(set.GetHeaderValue("Subject", 0), nullptr);
    set.SetIteratorStart();
    EXPECT_EQ(NewHeaders(set), (std::vector<std::pair<std::string, std::string>>{{"subject", "new"}}));

    // A value handed back as the new value of its own header.
    set.SetIteratorStart();
    const char* name = nullptr;
    const char* value = nullptr;
    ASSERT_TRUE(set.GetNewHeader(&name, &value));
    // Both arguments came out of the set itself, so SetHeader has to take its copy before it lets
    // go of the old entry.
    ASSERT_TRUE(set.SetHeader(name, value));
    set.SetIteratorStart();
    EXPECT_STREQ(set.GetHeaderValue("subject", 0), "new");

    ASSERT_TRUE(set.AddHeader("X-Verdict", "spam"));
    // One name belongs to an added header and the next to a header of the message; the same call
    // removes either, whatever the letter case.
    set.DelHeader("x-verdict");
    set.DelHeader("x-keep");
    set.SetIteratorStart();
    EXPECT_EQ(NewHeaders(set), (std::vector<std::pair<std::string, std::string>>{{"subject", "new"}}));
    EXPECT_FALSE(set.HasHeader("X-Keep"));
    EXPECT_FALSE(set.HasHeader("X-Verdict"));
}

TEST_F(HeadersTest, InvalidArgumentsAreLoggedAndRefused) {
    vextest::LogCapture log;
    VEXHeaders set(allocator_, nullptr);
    EXPECT_FALSE(set.AddHeader(nullptr, "v"));
    EXPECT_FALSE(set.SetHeader("n", nullptr));
    EXPECT_FALSE(set.HasHeader(nullptr));
    EXPECT_EQ(set.GetHeaderValue(nullptr, 0), nullptr);
    const char* name = nullptr;
    EXPECT_FALSE(set.GetHeaderFull(&name, nullptr));
    EXPECT_TRUE(log.Contains("VEXHeaders::AddHeader: invalid parameters"));
    EXPECT_TRUE(log.Contains("VEXHeaders::GetHeaderFull: invalid parameters"));
    // A refused value allocation reaches the caller as the engine's no-memory code.
    allocator_.FailAll();
    try {
        set.AddHeader("n", "v");
        // Reached only if AddHeader did not throw; the exception is expected to carry the
        // no-memory code.
        FAIL();
    } catch (const VEXErrorException& e) {
        EXPECT_EQ(e.code, VEX_ERROR_NO_MEMORY);
    }
    // Ends the forced failures, which would otherwise hit later allocations made through the same
    // allocator.
    allocator_.FailNone();
}

TEST_F(HeadersTest, SetsFollowTheWalkOrder) {
    Parsed message(allocator_, vextest::ReadFile(vextest::FixturePath("nested.eml")));
    VEXFullHeaders full(allocator_, vextest::SharedCodepageContext());
    ASSERT_TRUE(full.Build(&message.parser));
    std::vector<std::string> order;
    for (int i = 0; i < full.Count(); ++i) {
        full.GetHeader(i)->SetIteratorStart();
        order.emplace_back(full.GetHeader(i)->GetHeaderValue("X-Part", 0));
    }
    // A1 comes after B, not directly after A. Indices are handed out in this order, and callers
    // that fetch a set by number depend on it.
    EXPECT_EQ(order, (std::vector<std::string>{"root", "A", "B", "A1"}));
    EXPECT_EQ(full.GetHeader(-1), nullptr);
    EXPECT_EQ(full.GetHeader(full.Count()), nullptr);

    Parsed single(allocator_, "Subject: s\r\n\r\nbody\r\n");
    VEXFullHeaders one(allocator_, nullptr);
    ASSERT_TRUE(one.Build(&single.parser));
    EXPECT_EQ(one.Count(), 1);
}

}  // namespace
