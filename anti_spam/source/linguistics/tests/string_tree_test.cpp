/*
 * Checks a tree that numbers strings from 1 in the order they are added and finds them from the
 * front or the back of a text. A lookup returns the id of the match, or 0 if there is none. The
 * tests also cover the id table, reset, child order, and recovery after the host allocator refuses
 * memory.
 */
#include "StringTree.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "testing/engine/counting_allocator.h"

namespace {

// Owns one tree for the length of a test. Declare it after its allocator, so that the tree is
// destroyed while the allocator still exists.
struct Tree {
    explicit Tree(const VEXAllocator* allocator) : tree(StringTree::Create(allocator)) {}
    ~Tree() { StringTree::Destroy(tree); }
    StringTree* operator->() const { return tree; }
    StringTree* tree;
};

TEST(StringTree, ForwardLookups) {
    vextest::CountingAllocator allocator;
    Tree tree(allocator);
    ASSERT_NE(tree.tree, nullptr);
    for (const char* s : {"ab", "abc", "b"}) {
        ASSERT_EQ(tree->AddPrefix(s), 0);
    }
    // Both "ab" (1) and "abc" (2) start this text, and the longer one wins.
    EXPECT_EQ(tree->FindLongestPrefix("abcd"), 2);
    EXPECT_EQ(tree->FindLongestPrefix("ax"), 0);
    EXPECT_EQ(tree->FindLongestPrefix("bz"), 3);
    // FindPrefix needs a stored string that matches the given length exactly: two bytes of "abcd"
    // give "ab", while all four match nothing.
    EXPECT_EQ(tree->FindPrefix("abcd", 2), 1);
    EXPECT_EQ(tree->FindPrefix("abcd", 4), 0);
    // The length is only an upper limit, so SIZE_MAX reads up to the terminator.
    EXPECT_EQ(tree->FindPrefix("abc", SIZE_MAX), 2);
    EXPECT_EQ(tree->FindPrefix("abc", 0), 0);
    EXPECT_EQ(tree->FindPrefix("a", 1), 0);  // a path, but no string ends there
    EXPECT_EQ(tree->GetMaxLength(), 3u);
}

TEST(StringTree, BackwardLookups) {
    vextest::CountingAllocator allocator;
    Tree tree(allocator);
    for (const char* s : {"s", "es", "ies"}) {
        ASSERT_EQ(tree->AddSuffix(s), 0);
    }
    // "parties" ends in all three suffixes and must give the longest, "ies", with id 3.
    const struct {
        const char* text;
        int id;
    } cases[] = {{"parties", 3}, {"goes", 2}, {"cat", 0}, {"s", 1}, {"", 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(tree->FindLongestSuffix(c.text), c.id) << c.text;
    }
}

TEST(StringTree, IdsTableAndReset) {
    vextest::CountingAllocator allocator;
    Tree tree(allocator);
    EXPECT_TRUE(tree->IsEmpty());
    EXPECT_EQ(tree->FindLongestPrefix("x"), 0);
    ASSERT_EQ(tree->AddPrefix("x"), 0);
    ASSERT_EQ(tree->AddPrefix("y"), 0);
    ASSERT_EQ(tree->AddPrefix("x"), 0);  // stored once
    EXPECT_STREQ(tree->GetString(1), "x");
    EXPECT_STREQ(tree->GetString(2), "y");
    EXPECT_EQ(tree->GetString(3), nullptr);
    EXPECT_EQ(tree->GetString(0), nullptr);
    EXPECT_FALSE(tree->IsEmpty());
    tree->Reset();
    EXPECT_TRUE(tree->IsEmpty());
    EXPECT_EQ(tree->FindPrefix("x", SIZE_MAX), 0);
    // Numbering starts over after Reset: "y" had id 2 before and now gets 1.
    ASSERT_EQ(tree->AddPrefix("y"), 0);
    EXPECT_EQ(tree->FindPrefix("y", SIZE_MAX), 1);
    ASSERT_EQ(tree->AddPrefix(""), 0);  // the empty string lives at the root
    EXPECT_EQ(tree->FindLongestPrefix("zzz"), 2);
}

TEST(StringTree, ChildrenSortAsSignedBytes) {
    vextest::CountingAllocator allocator;
    Tree tree(allocator);
    ASSERT_EQ(tree->AddPrefix("A"), 0);
    ASSERT_EQ(tree->AddPrefix("\xC0"), 0);
    testing::internal::CaptureStdout();
    tree->Dump();
    const std::string dump = testing::internal::GetCapturedStdout();
    using namespace std::string_literals;
    // As signed bytes 0xC0 is -64 and 'A' is 65, so 0xC0 comes first although it was added second.
    // The s suffix keeps the text whole past the NUL byte in the root's key.
    EXPECT_EQ(dump,
              "StringTree.size = 3\n[1]=(A)\n[2]=(\xC0)\n\tkey=(\x00, 00), idx=0\n"
              "\t\tkey=(\xC0, c0), idx=2\n\t\tkey=(A, 41), idx=1\n"s);
}

TEST(StringTree, ManyChildrenAndOutOfMemory) {
    vextest::CountingAllocator allocator;
    Tree tree(allocator);
    char word[3] = {'k', 0, 0};
    // Starts at 1 because a zero byte would end the word; each new word then gets c as its id.
    for (int c = 1; c < 256; ++c) {  // past the inline room of one node's children
        word[1] = static_cast<char>(c);
        ASSERT_EQ(tree->AddPrefix(word), 0);
    }
    for (int c = 1; c < 256; ++c) {
        word[1] = static_cast<char>(c);
        ASSERT_EQ(tree->FindPrefix(word, SIZE_MAX), c);
    }
    EXPECT_GT(tree->GetMemorySize(), 255 * sizeof(StringTreeNode));
    EXPECT_EQ(tree->GetMemorySize() % 16, 0u);

    // A path longer than the first pool block holds needs a new block from the host.
    Tree small(allocator);
    const char* path = "a string whose nodes cannot all fit in the first block";
    // Set after both trees exist, so the failure hits the adding of nodes and not the creation of
    // small.
    allocator.FailAll();
    EXPECT_EQ(small->AddPrefix(path), 12);
    EXPECT_EQ(StringTree::Create(allocator), nullptr);
    allocator.FailNone();
    EXPECT_EQ(small->FindPrefix(path, SIZE_MAX), 0);
    ASSERT_EQ(small->AddPrefix(path), 0);
    // Id 1 shows that the failed attempt used up no number.
    EXPECT_EQ(small->FindPrefix(path, SIZE_MAX), 1);
}

}  // namespace
