/*
 * Checks a word set that gives each new word the next number and can be written to, and read back
 * from, a compact image. A set is either created empty or opened over an existing image, and words
 * can be appended in both cases. Images are compared with ones packed by a separate Python writer,
 * and damaged ones must be refused with a logged reason. Counting allocators show that failures
 * and frees leave no blocks behind.
 */
#include "pat_tree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ling_test_support.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"

namespace {

// An independent writer of the image layout.
std::string Image(const std::string& entries_python) {
    // The layout is a 4-byte tag, an 8-byte little-endian count, then for each entry the word, a
    // NUL and an 8-byte little-endian id.
    return lingtest::Python(
        "import struct, sys\n"
        "entries = " + entries_python + "\n"
        "out = b'BSW1' + struct.pack('<Q', len(entries))\n"
        "for word, id in entries: out += word + b'\\0' + struct.pack('<Q', id)\n"
        "sys.stdout.buffer.write(out)\n");
}

// Shifts take the bytes out from the lowest up, so the result is little-endian on any host.
std::string Le64(uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) {
        s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
    }
    return s;
}

TEST(WordSet, AppendNumbersAndSavesInByteOrder) {
    vextest::CountingAllocator allocator;
    __pat_tree* set = pat_tree_create(allocator);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(pat_tree_lookup(set, "a", 0), 0u);
    EXPECT_EQ(pat_tree_append(set, "b"), 1u);
    EXPECT_EQ(pat_tree_append(set, "a"), 2u);
    // A repeated word returns its first number and leaves the count at 2.
    EXPECT_EQ(pat_tree_append(set, "b"), 1u);
    EXPECT_EQ(pts_items_count(set), 2u);
    EXPECT_STREQ(pts_find_id(set, 2), "a");
    EXPECT_EQ(pts_find_id(set, 0), nullptr);
    EXPECT_EQ(pts_find_id(set, 3), nullptr);
    // 12 bytes of header plus two entries of 1 + 1 + 8 bytes give 32.
    ASSERT_EQ(pat_tree_data_size(set), 32u);
    std::string image(32, '\0');
    ASSERT_EQ(pat_tree_save(set, image.data(), image.size()), 0);
    // Entries are sorted by word, but each keeps the number it got on append, so "a" comes first
    // with id 2.
    EXPECT_EQ(image, Image("[(b'a', 2), (b'b', 1)]"));
    {
        vextest::LogCapture log;
        // One byte less than needed must fail with -1.
        EXPECT_EQ(pat_tree_save(set, image.data(), 31), -1);
        EXPECT_TRUE(log.Contains("pat_tree_save: out-of-range error"));
    }
    pat_tree_free(set);
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

TEST(WordSet, LoadedPartThenAddedWords) {
    vextest::CountingAllocator allocator;
    // "three" stands after "two", so a loaded image need not be in byte order.
    const std::string image = Image("[(b'one', 1), (b'two', 2), (b'three', 3)]");
    __pat_tree* set = pat_tree_create_ro(allocator, image.data(), image.size());
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(pat_tree_lookup(set, "two", 0), 2u);
    EXPECT_STREQ(pts_find_id(set, 3), "three");
    EXPECT_EQ(pts_find_id(set, 3), image.data() + image.find("three"));  // read in place
    // Numbering goes on after the three loaded words.
    EXPECT_EQ(pat_tree_append(set, "four"), 4u);
    EXPECT_EQ(pat_tree_lookup(set, "four", 0), 4u);
    EXPECT_STREQ(pts_find_id(set, 4), "four");
    std::string saved(pat_tree_data_size(set), '\0');
    ASSERT_EQ(pat_tree_save(set, saved.data(), saved.size()), 0);
    // Only added words are saved, renumbered from 1: "four" is 4 in the set but 1 in its image.
    EXPECT_EQ(saved, Image("[(b'four', 1)]"));
    EXPECT_EQ(pat_tree_added_count(set), 1u);
    // Removes the appended words only; those from the image can still be found.
    pat_tree_drop_added(set);
    EXPECT_EQ(pat_tree_lookup(set, "four", 0), 0u);
    EXPECT_EQ(pat_tree_lookup(set, "one", 0), 1u);
    pat_tree_free(set);

    // An image with a count of zero is valid and gives an empty set, not an error.
    const std::string empty = Image("[]");
    set = pat_tree_create_ro(allocator, empty.data(), empty.size());
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(pts_items_count(set), 0u);
    pat_tree_free(set);
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

TEST(WordSet, BrokenImagesAreRefused) {
    // Claims two entries but holds one, so reading the second runs past the end.
    const std::string one = "BSW1" + Le64(2) + std::string("a\0", 2) + Le64(1);
    // With a count of 1 the ids 0 and 2 are both refused, so an id must lie between 1 and the
    // count. One word under two different ids is refused as well. The two huge counts fail with
    // different messages: 2^40 runs out of input, while 2^61 is already too large for a vector.
    const struct {
        std::string image;
        const char* text;
    } cases[] = {
        {one, "out-of-range error"},
        {"BSW1" + Le64(1) + std::string("a\0", 2) + Le64(0), "data corrupted"},
        {"BSW1" + Le64(1) + std::string("a\0", 2) + Le64(2), "data corrupted"},
        {"BSW1" + Le64(2) + std::string("a\0", 2) + Le64(1) + std::string("a\0", 2) + Le64(2), "data corrupted"},
        {"BSW2" + Le64(0), "unsupported format"},
        {"BSW1" + Le64(uint64_t{1} << 40) + std::string(18, 'x'), "out-of-range error"},
        {"BSW1" + Le64(uint64_t{1} << 61), "cannot create std::vector larger than max_size()"},
        {"BSW1" + Le64(1) + "abc", "out-of-range error"},  // no NUL
        {"BSW1" + Le64(1) + std::string("a\0", 2) + "1234", "out-of-range error"},  // short id
        {"BSW", "out-of-range error"},
        {"BSW1" + std::string(4, '\0'), "out-of-range error"},
    };
    for (const auto& c : cases) {
        vextest::CountingAllocator allocator;
        vextest::LogCapture log;
        EXPECT_EQ(pat_tree_create_ro(allocator, c.image.data(), c.image.size()), nullptr) << c.text;
        // Compares the whole log, so a refusal must write exactly one message.
        EXPECT_EQ(log.texts(), std::vector<std::string>{std::string("pat_tree_create_ro: ") + c.text});
        EXPECT_EQ(allocator.live_blocks(), 0u);
        // Repeats the load to watch request sizes: a count of 2^40 in a 30-byte image must not
        // lead to a matching allocation.
        lingtest::LargestRequest largest;
        EXPECT_EQ(pat_tree_create_ro(largest, c.image.data(), c.image.size()), nullptr);
        EXPECT_LE(largest.largest(), 1024u) << c.text;
    }
    // The same word twice with the same id is accepted.
    const std::string twice = "BSW1" + Le64(2) + std::string("a\0", 2) + Le64(1) + std::string("a\0", 2) + Le64(1);
    __pat_tree* set = pat_tree_create_ro(vex_default_allocator(), twice.data(), twice.size());
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(pat_tree_lookup(set, "a", 0), 1u);
    pat_tree_free(set);
}

TEST(WordSet, NullArgumentsAreLoggedByName) {
    vextest::LogCapture log;
    EXPECT_EQ(pat_tree_lookup(nullptr, "a", 0), 0u);
    EXPECT_EQ(pts_find_id(nullptr, 1), nullptr);
    EXPECT_EQ(pat_tree_append(nullptr, "a"), 0u);
    EXPECT_EQ(pts_items_count(nullptr), 0u);
    EXPECT_EQ(pat_tree_create_ro(vex_default_allocator(), nullptr, 4), nullptr);
    EXPECT_EQ(pat_tree_fs_open_ro(vex_default_allocator(), nullptr, 1), nullptr);
    // Freeing null succeeds silently, which is why seven calls leave six messages.
    EXPECT_EQ(pat_tree_free(nullptr), 0);
    const std::vector<std::string> expected = {
        "pat_tree_lookup: invalid argument",    "pts_find_id: invalid argument",
        "pat_tree_append: invalid argument",    "pts_items_count: invalid argument",
        "pat_tree_create_ro: invalid argument", "pat_tree_fs_open_ro: invalid argument"};
    EXPECT_EQ(log.texts(), expected);
}

TEST(WordSet, SectionsRoundTrip) {
    lingtest::Base base;
    __pat_tree* set = pat_tree_create(vex_default_allocator());
    pat_tree_append(set, "zeta");
    pat_tree_append(set, "alpha");
    ASSERT_EQ(pat_tree_fs_save(set, base, 77, 1), 0);
    // The set is freed and the storage reopened, so the lookups below can only be answered from
    // the saved section.
    pat_tree_free(set);
    fstorage* reopened = base.Reopen();
    set = pat_tree_fs_open_ro(vex_default_allocator(), reopened, 77);
    ASSERT_NE(set, nullptr);
    // Ids survive the trip: "zeta" stays 1 although it sorts after "alpha".
    EXPECT_EQ(pat_tree_lookup(set, "zeta", 0), 1u);
    EXPECT_EQ(pat_tree_lookup(set, "alpha", 0), 2u);
    pat_tree_free(set);
    vextest::LogCapture log;
    EXPECT_EQ(pat_tree_fs_open_ro(vex_default_allocator(), reopened, 78), nullptr);
    EXPECT_TRUE(log.Contains("pat_tree_fs_open_ro: cannot get fstorage section"));
}

TEST(WordSet, AllocationFailuresLeaveTheSetAsItWas) {
    vextest::CountingAllocator allocator;
    __pat_tree* set = pat_tree_create(allocator);
    ASSERT_EQ(pat_tree_append(set, "kept"), 1u);
    vextest::LogCapture log;
    allocator.FailNth(1);  // the word's copy
    EXPECT_EQ(pat_tree_append(set, "lost"), 0u);
    allocator.FailAll();  // and, for a larger set, the index's growth
    // Return values are ignored here; the count of 1 checked below proves that none of the 20
    // words got in.
    for (int i = 0; i < 20; ++i) {
        pat_tree_append(set, ("w" + std::to_string(i)).c_str());
    }
    allocator.FailNone();
    EXPECT_TRUE(log.Contains("pat_tree_append: std::bad_alloc"));
    EXPECT_EQ(pts_items_count(set), 1u);
    EXPECT_EQ(pat_tree_lookup(set, "lost", 0), 0u);
    // The next number is 2, so failed appends leave no gaps in the numbering.
    EXPECT_EQ(pat_tree_append(set, "next"), 2u);
    pat_tree_free(set);
    allocator.FailAll();
    EXPECT_EQ(pat_tree_create(allocator), nullptr);
    allocator.FailNone();
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

}  // namespace
