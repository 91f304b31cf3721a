/*
 * Checks the containers that the MIME code builds on: the header field list, the store of decoded
 * values, the issue list and the character class table. The container tests use a counting
 * allocator, which can be told to fail and reports blocks still live. Where leaks are checked, the
 * containers sit in an inner scope, so that their destructors run before the count is read.
 */
#include <gtest/gtest.h>

#include <string>

#include "decoded_value_store.h"
#include "header_field_list.h"
#include "mime_char_class.h"
#include "mime_issue_list.h"
#include "mime_limits.h"
#include "testing/engine/counting_allocator.h"

namespace {

TEST(HeaderFieldList, FindsTheNthFieldInAnyCaseAndKeepsDecodedNumbers) {
    vextest::CountingAllocator alloc;
    {
        HeaderFieldList list(alloc);
        EXPECT_EQ(list.AppendField("Subject", 7, " one", 4), 0);
        EXPECT_EQ(list.AppendField("From", 4, " a@b", 4), 1);
        EXPECT_EQ(list.AppendField("SUBJECT", 7, " two", 4), 2);
        // Starts at 99 so that the 0 below proves Find wrote it; 0 is the number of a field
        // without a decoded value.
        uint32_t decoded = 99;
        // The last argument counts matches from 0, so 1 asks for the second Subject and 2 finds
        // none.
        EXPECT_STREQ(list.Find("subject", &decoded, 1), " two");
        EXPECT_EQ(decoded, 0u);
        EXPECT_EQ(list.Find("subject", nullptr, 2), nullptr);
        EXPECT_TRUE(list.SetDecodedIndex(2, 5));
        EXPECT_FALSE(list.SetDecodedIndex(3, 5));
        const char* value;
        EXPECT_STREQ(list.GetAt(&value, &decoded, 2), "SUBJECT");
        EXPECT_EQ(decoded, 5u);
        EXPECT_EQ(list.GetAt(&value, &decoded, 3), nullptr);

        // Pieces of one string join until a close; a long value grows the text buffer.
        HeaderFieldList joined(alloc);
        // The flag closes the current string. "na" and "me" form the name and the next closed
        // string its value, so the three calls all return field 0.
        EXPECT_EQ(joined.Append("na", 2, false), 0);
        EXPECT_EQ(joined.Append("me", 2, true), 0);
        const std::string big(5000, 'v');
        EXPECT_EQ(joined.Append(big.data(), static_cast<int32_t>(big.size()), true), 0);
        EXPECT_EQ(joined.Find("NAME", nullptr, 0), big);
        int walked = 0;
        for (const char* n = list.First(&value); n; n = list.Next(&value)) ++walked;
        EXPECT_EQ(walked, 3);
        list.Swap(joined);
        EXPECT_EQ(list.Count(), 1);
        EXPECT_EQ(joined.Count(), 3);
    }
    EXPECT_EQ(alloc.live_blocks(), 0u) << alloc.LeakReport();
}

// The 1000-byte value forces a growth that fails. Field B must leave no trace: the count stays 1
// and the next field gets number 1.
TEST(HeaderFieldList, AFailedGrowthKeepsEarlierFields) {
    vextest::CountingAllocator alloc;
    HeaderFieldList list(alloc);
    list.AppendField("A", 1, "1", 1);
    alloc.FailAll();
    const std::string big(1000, 'x');
    EXPECT_EQ(list.AppendField("B", 1, big.data(), 1000), -1);
    alloc.FailNone();
    EXPECT_EQ(list.Count(), 1);
    EXPECT_STREQ(list.Find("a", nullptr, 0), "1");
    EXPECT_EQ(list.AppendField("C", 1, "3", 1), 1);
}

std::string BlockText(const DecodedValueStore& store, int block) {
    const char* text;
    int32_t length;
    const int32_t* words;
    if (!store.Get(block, &text, &length, &words)) return "<none>";
    return std::string(text, length);
}

TEST(DecodedValueStore, AppendedWordsAndBuiltBlocksAgree) {
    vextest::CountingAllocator alloc;
    {
        DecodedValueStore store(alloc);
        // True opens a new block and false extends the last one. The result is the block number
        // plus 1, so the four calls return 1.
        EXPECT_EQ(store.Add("x ", 2, nullptr, true), 1);
        EXPECT_EQ(store.Add("b", 1, "a", false), 1);
        EXPECT_EQ(store.Add("ABC", 3, "c", false), 1);
        EXPECT_EQ(store.Add(" y", 2, nullptr, false), 1);
        DecodedValueStore::Builder b(alloc);
        b.AddPlain("x ", 2);
        b.AddWord("b", 1, "a");
        b.AddWord("ABC", 3, "c");
        // One blank followed by "y" must equal the " y" added as plain text above, so both blocks
        // read "x bABC y".
        b.AddBlanks(1);
        b.AddPlain("y", 1);
        EXPECT_EQ(store.AddBuilt(b), 2);

        for (int block = 0; block < 2; ++block) {
            const char* text;
            int32_t length;
            const int32_t* words;
            ASSERT_TRUE(store.Get(block, &text, &length, &words));
            EXPECT_EQ(std::string(text, length), "x bABC y");
            DecWordsIterator it;
            // An iterator with no word list attached returns -1, the same value that marks the end
            // of a list.
            EXPECT_EQ(it.First(nullptr, nullptr), -1);
            it.Attach(words);
            EXPECT_EQ(it.Count(), 2);
            int32_t wlen;
            const char* cs;
            // The result is the word's offset in the text: "b" lies at 2 behind "x ", and "ABC"
            // follows at 3 with no gap.
            EXPECT_EQ(it.First(&wlen, &cs), 2);
            EXPECT_EQ(wlen, 1);
            EXPECT_STREQ(cs, "a");
            EXPECT_EQ(it.Next(&wlen, &cs), 3);
            EXPECT_EQ(wlen, 3);
            EXPECT_STREQ(cs, "c");
            EXPECT_EQ(it.Next(&wlen, &cs), -1);
        }
        EXPECT_FALSE(store.Get(2, nullptr, nullptr, nullptr));
        EXPECT_FALSE(store.Get(-1, nullptr, nullptr, nullptr));

        // A value without words has no word list; the next block starts on a multiple of 4.
        EXPECT_EQ(store.Add("abc", 3, nullptr, true), 3);
        // A non-null start value, so that the null below proves Get wrote it.
        const int32_t* words = reinterpret_cast<const int32_t*>(1);
        ASSERT_TRUE(store.Get(2, nullptr, nullptr, &words));
        EXPECT_EQ(words, nullptr);
        store.RemoveLast();
        EXPECT_EQ(store.Count(), 2);
        EXPECT_EQ(BlockText(store, 1), "x bABC y");

        // Growth beyond the first 256 bytes and 32 blocks.
        const std::string long_text(700, 'q');
        // Two blocks remain after RemoveLast, so the 40 new ones are 2 to 41. Reading block 0
        // afterwards shows that old text survives the growth.
        for (int i = 0; i < 40; ++i) store.Add(long_text.data(), 700, "utf-8", true);
        EXPECT_EQ(BlockText(store, 41), long_text);
        EXPECT_EQ(BlockText(store, 0), "x bABC y");
    }
    EXPECT_EQ(alloc.live_blocks(), 0u) << alloc.LeakReport();
}

TEST(DecodedValueStore, MemoryFailureLeavesTheStoreAsItWas) {
    vextest::CountingAllocator alloc;
    DecodedValueStore store(alloc);
    store.Add("kept", 4, "cs", true);
    alloc.FailAll();
    const std::string big(1000, 'z');
    EXPECT_EQ(store.Add(big.data(), 1000, nullptr, true), 0);
    // Extending a block must fail as cleanly as opening one: "kept" may not gain part of the new
    // text.
    EXPECT_EQ(store.Add(big.data(), 1000, "x", false), 0);
    alloc.FailNone();
    EXPECT_EQ(store.Count(), 1);
    EXPECT_EQ(BlockText(store, 0), "kept");
}

TEST(MimeIssueList, KeepsAHundredIssuesWithNormalisedLevels) {
    vextest::CountingAllocator alloc;
    {
        MimeIssueList issues(alloc);
        EXPECT_EQ(issues.Add('c', "crit %d", 1), 1);
        EXPECT_EQ(issues.Add('w', "warn"), 2);
        // An unknown level is filed as 'E', while Count('x') below still gives 0: a query for an
        // unknown level is not mapped.
        EXPECT_EQ(issues.Add('x', "other"), 3);
        EXPECT_EQ(issues.Count('C'), 1);
        EXPECT_EQ(issues.Count('w'), 1);
        EXPECT_EQ(issues.Count('E'), 1);
        EXPECT_EQ(issues.Count('x'), 0);
        const std::string longer(300, 'L');
        issues.Add('E', "%s", longer.c_str());
        const MimeIssueList::Issue* last = issues.First()->next->next->next;
        // The text is cut to leave one byte for the terminating NUL.
        EXPECT_EQ(std::string(last->text), std::string(kMimeIssueTextRoom - 1, 'L'));
        // Four issues exist already, so the call with i returns i + 1 until the list is full; the
        // next Add returns 0 and stores nothing.
        for (int i = 4; i < kMaxMimeIssues; ++i) EXPECT_EQ(issues.Add('W', "n%d", i), i + 1);
        EXPECT_EQ(issues.Add('W', "dropped"), 0);
        EXPECT_EQ(issues.Count(), kMaxMimeIssues);
    }
    EXPECT_EQ(alloc.live_blocks(), 0u) << alloc.LeakReport();
}

TEST(MimeCharClass, ClassesAndBase64Table) {
    // Masking both bits shows that a period is special in the first set and not in the second; the
    // slash is the reverse.
    EXPECT_EQ(MimeCharClass.cls['.'] & (MIME_CC_SPECIAL | MIME_CC_TSPECIAL), MIME_CC_SPECIAL);
    EXPECT_EQ(MimeCharClass.cls['/'] & (MIME_CC_SPECIAL | MIME_CC_TSPECIAL), MIME_CC_TSPECIAL);
    EXPECT_TRUE(MimeCharClass.cls['\t'] & MIME_CC_CONTROL);
    EXPECT_TRUE(MimeCharClass.cls['{'] & MIME_CC_BREAK);
    EXPECT_FALSE(MimeCharClass.cls['"'] & MIME_CC_BREAK);
    EXPECT_EQ(MimeCharClass.cls[0xE9], 0);
    EXPECT_EQ(MimeCharClass.cls['f'], MIME_CC_HEX);
    EXPECT_EQ(MimeCharClass.base64['/'], 63);
    EXPECT_EQ(MimeCharClass.base64['a'], 26);
    // Base64 digits have values 0 to 63, so 127 cannot be mistaken for one.
    EXPECT_EQ(MimeCharClass.base64['='], 127);
}

}  // namespace
