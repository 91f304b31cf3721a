/*
 * Checks the byte buffer, the string hash and the unique string set through their results and,
 * where layout matters, through their public fields. A counting allocator makes chosen allocations
 * fail and shows at the end of most tests that no block is left. A hash function that returns one
 * constant forces keys into a single bucket, which makes the order, growth and holes of an
 * overflow block predictable.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ByteBuffer.h"
#include "DIdavo/VEXError.h"
#include "StringsHash.h"
#include "UniqueStringsBuffer.h"
#include "testing/engine/counting_allocator.h"

namespace {

TEST(ByteBuffer, GrowsByStepsAndZeroFills) {
    vextest::CountingAllocator allocator;
    ByteBuffer buffer;
    ByteBuffer::Init(&buffer, allocator.get(), 0, 64, 0);
    EXPECT_EQ(ByteBuffer::Data(&buffer), nullptr);
    // An empty append still allocates the first step of 64 bytes and counts as an item.
    EXPECT_EQ(ByteBuffer::Append(&buffer, nullptr, 0), 0u);
    EXPECT_EQ(buffer.capacity, 64u);
    EXPECT_EQ(ByteBuffer::ItemCount(&buffer), 1u);
    EXPECT_EQ(ByteBuffer::Append(&buffer, "abcd", 4), 0u);
    // Takes three bytes with its NUL, so the size is now 7 and the next 57 bytes fill the buffer
    // to exactly 64.
    EXPECT_EQ(ByteBuffer::AppendString(&buffer, "xy"), 4u);
    EXPECT_EQ(ByteBuffer::Append(&buffer, nullptr, 57), 7u);  // 64 exactly: no growth
    EXPECT_EQ(buffer.capacity, 64u);
    EXPECT_EQ(ByteBuffer::Append(&buffer, "z", 1), 64u);
    EXPECT_EQ(buffer.capacity, 128u);
    EXPECT_EQ(buffer.data[127], 0);  // grown tail zeroed
    EXPECT_STREQ(ByteBuffer::KeyAt(&buffer, 4), "xy");
    // The size itself is already out of range, one past the last byte.
    EXPECT_EQ(ByteBuffer::DataAt(&buffer, ByteBuffer::Size(&buffer)), nullptr);
    EXPECT_EQ(ByteBuffer::DataAt(&buffer, ~0ull), nullptr);
    EXPECT_EQ(ByteBuffer::OffsetOf(&buffer, ByteBuffer::Data(&buffer) + 5), 5u);
    EXPECT_EQ(ByteBuffer::OffsetOf(&buffer, ByteBuffer::Data(&buffer) + ByteBuffer::Size(&buffer)), ByteBuffer::kNoOffset);
    ByteBuffer::Truncate(&buffer, 4);
    EXPECT_EQ(ByteBuffer::Size(&buffer), 4u);
    // Truncate only shortens: a length above the current size changes nothing.
    ByteBuffer::Truncate(&buffer, 40);
    EXPECT_EQ(ByteBuffer::Size(&buffer), 4u);

    allocator.FailAll();
    const uint64_t size = ByteBuffer::Size(&buffer);
    // A failed growth must leave the size as it was, so the contents stay usable.
    EXPECT_EQ(ByteBuffer::Append(&buffer, nullptr, 1000), ByteBuffer::kNoOffset);
    EXPECT_EQ(ByteBuffer::Size(&buffer), size);
    allocator.FailNone();
    ByteBuffer::Reset(&buffer);
    EXPECT_EQ(buffer.capacity, 0u);
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

TEST(ByteBuffer, ClearKeepsStorageUpToTheLimit) {
    vextest::CountingAllocator allocator;
    // The two capacities lie at and above the keep limit of 4096: Clear keeps the first block and
    // frees the second.
    for (uint64_t capacity : {4096u, 8192u}) {
        ByteBuffer buffer;
        ByteBuffer::Init(&buffer, allocator.get(), capacity, 4096, 4096);
        ByteBuffer::Append(&buffer, "a", 1);
        ASSERT_EQ(buffer.capacity, capacity);
        ByteBuffer::Clear(&buffer);
        EXPECT_EQ(ByteBuffer::Size(&buffer), 0u);
        EXPECT_EQ(ByteBuffer::ItemCount(&buffer), 0u);
        EXPECT_EQ(buffer.data == nullptr, capacity == 8192u) << capacity;
        ByteBuffer::Free(&buffer);
    }
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

TEST(StringsHash, DefaultHash) {
    EXPECT_EQ(StringsHash::HashString(""), 0u);
    EXPECT_EQ(StringsHash::HashString("abc"), 0x636261u);
    // The first character is the lowest byte of the word, so "abcd" reads as 0x64636261.
    EXPECT_EQ(StringsHash::HashString("abcd"), 0x64636261u);
    EXPECT_EQ(StringsHash::HashString("abcde"), 0x64636261u ^ 0x65u);
}

TEST(StringsHash, KeysThatCollideUnderTheWordHashSpreadOverTheBuckets) {
    // A word repeated twice XORs to 0: one chain for all of them under the word hash.
    std::vector<std::string> keys;
    for (int i = 0; i < 1000; ++i) {
        char word[5];
        // Four hex digits fill one 4-byte word: 255 gives "00ff", and the key "00ff00ff" is two
        // equal words.
        snprintf(word, sizeof word, "%04x", i);
        keys.push_back(std::string(word) + word);
        ASSERT_EQ(StringsHash::HashString(keys.back().c_str()), 0u);
    }
    vextest::CountingAllocator allocator;
    StringsHash hash;
    StringsHash::Init(&hash, allocator.get(), 10, nullptr, strcmp);
    int longest = 0;
    // The hash keeps the pointers from c_str, so all keys are built before the first insert; a
    // growing vector would move the strings. The result of Insert is the bucket's entry count.
    for (const std::string& key : keys) longest = std::max(longest, StringsHash::Insert(&hash, key.c_str(), &hash));
    // With 1000 keys in 1024 buckets the average is about one entry. The bound is loose because
    // the hash key, and so the spread, differs in each process.
    EXPECT_LE(longest, 16);
    for (const std::string& key : keys) EXPECT_EQ(StringsHash::Get(&hash, key.c_str(), 0), &hash) << key;
    StringsHash::Destroy(&hash);
}

// Masked to the table size: 5 stays 5 with 4 bits, but becomes bucket 1 with 2 bits.
uint32_t same_bucket(const char*) { return 5; }

TEST(StringsHash, DuplicateKeysInOneBucket) {
    vextest::CountingAllocator allocator;
    StringsHash hash;
    StringsHash::InitWithHashFunction(&hash, allocator.get(), 4, same_bucket, nullptr, strcmp);
    int values[12];
    EXPECT_EQ(StringsHash::Insert(&hash, "k", &values[0]), 1);
    EXPECT_EQ(StringsHash::Insert(&hash, "k", &values[1]), 2);
    EXPECT_EQ(StringsHash::Insert(&hash, "k", &values[2]), 3);
    for (int n = 0; n < 3; ++n) EXPECT_EQ(StringsHash::Get(&hash, "k", n), &values[n]);
    EXPECT_EQ(StringsHash::Get(&hash, "k", 3), nullptr);
    EXPECT_EQ(StringsHash::Remove(&hash, "k", 0), 1);
    EXPECT_EQ(hash.buckets[5].value, &values[1]);  // the second moved into the bucket slot
    // The remaining duplicates are numbered anew after a removal: values[1] is now number 0 and
    // values[2] number 1.
    EXPECT_EQ(StringsHash::Get(&hash, "k", 1), &values[2]);
    // Only two matches are left, so a sixth does not exist and nothing is removed.
    EXPECT_EQ(StringsHash::Remove(&hash, "k", 5), 0);
    EXPECT_EQ(StringsHash::Remove(&hash, nullptr, 0), 0);
    EXPECT_EQ(StringsHash::Insert(&hash, nullptr, &values[0]), 0);
    EXPECT_EQ(StringsHash::InsertNonNull(&hash, "k", nullptr), 0);

    // Ten entries in one bucket: the slot and an overflow block grown from 8 to 16.
    const char* keys[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
    StringsHash::Clear(&hash);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(StringsHash::Insert(&hash, keys[i], &values[i]), i + 1);
    // "a" takes the bucket's own slot and "b" to "i" the eight overflow entries, so "j" makes the
    // block double.
    EXPECT_EQ(hash.buckets[5].overflow->capacity, 16u);
    EXPECT_EQ(StringsHash::Get(&hash, "j", 0), &values[9]);

    std::vector<std::string> seen;
    StringsHashCursor cursor;
    StringsHash::ResetCursor(&cursor);
    const char* key;
    void* value;
    while (StringsHash::Next(&hash, &key, &value, &cursor)) seen.push_back(key);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}));

    EXPECT_EQ(StringsHash::Remove(&hash, "j", 0), 1);
    // "c" is overflow entry 1. It leaves a hole because later entries are still live, while
    // removing "j", the last one, shrank used from 9 to 8.
    EXPECT_EQ(StringsHash::Remove(&hash, "c", 0), 1);
    char* dump = nullptr;
    size_t dump_size = 0;
    FILE* out = open_memstream(&dump, &dump_size);
    StringsHash::Dump(&hash, out);
    // The stream must be closed before dump and dump_size are read; the buffer then belongs to the
    // test, which frees it.
    fclose(out);
    const std::string text(dump, dump_size);
    free(dump);
    // A search from the end limited to position 0 matches only at the start of the text.
    EXPECT_EQ(text.rfind("slot 5: a ptr=0x", 0), 0u) << text;
    EXPECT_NE(text.find("        [1]: NULL\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("[8]"), std::string::npos) << text;  // used shrank past the removed last

    // Many entries in one bucket: the block doubles, and every entry stays in insertion order.
    StringsHash::Clear(&hash);
    std::vector<std::string> many;
    for (int i = 0; i < 1000; ++i) many.push_back("k" + std::to_string(i));
    for (const std::string& k : many) ASSERT_GT(StringsHash::Insert(&hash, k.c_str(), &values[0]), 0);
    // One entry sits in the bucket itself and 999 in the block, which doubles from 8 up to 1024.
    EXPECT_EQ(hash.buckets[5].overflow->capacity, 1024u);
    seen.clear();
    StringsHash::ResetCursor(&cursor);
    while (StringsHash::Next(&hash, &key, &value, &cursor)) seen.push_back(key);
    EXPECT_EQ(seen, many);

    StringsHash::Destroy(&hash);
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

// The table is zeroed only when first filled, so a fresh or cleared table must read as empty
// whatever its memory holds.
TEST(StringsHash, FreshAndClearedTablesReadEmpty) {
    vextest::CountingAllocator allocator;
    StringsHash hash;
    StringsHash::InitWithHashFunction(&hash, allocator.get(), 4, same_bucket, nullptr, strcmp);
    int values[3] = {};
    // The first round meets a fresh table, the second one that was filled and cleared.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(StringsHash::Get(&hash, "a", 0), nullptr);
        EXPECT_EQ(StringsHash::Remove(&hash, "a", 0), 0);
        StringsHashCursor cursor;
        StringsHash::ResetCursor(&cursor);
        EXPECT_EQ(StringsHash::Next(&hash, nullptr, nullptr, &cursor), 0);
        // Same bucket, so the second and third go to an overflow block that Clear must free.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(StringsHash::Insert(&hash, "abc" + i, &values[i]), i + 1);
        EXPECT_EQ(StringsHash::Get(&hash, "c", 0), &values[2]);
        StringsHash::Clear(&hash);
    }
    // The table still held the keys of the last round, so this insert has to zero it; otherwise
    // the walk below would meet old entries.
    ASSERT_EQ(StringsHash::Insert(&hash, "b", &values[1]), 1);
    StringsHashCursor cursor;
    StringsHash::ResetCursor(&cursor);
    const char* key = nullptr;
    EXPECT_EQ(StringsHash::Next(&hash, &key, nullptr, &cursor), 1);
    EXPECT_STREQ(key, "b");
    EXPECT_EQ(StringsHash::Next(&hash, nullptr, nullptr, &cursor), 0);
    StringsHash::Destroy(&hash);
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

TEST(StringsHash, NoTableOutsideTheBitRange) {
    vextest::CountingAllocator allocator;
    // The values just outside the accepted range of 1 to 24. Every call, Destroy included, must
    // cope with a hash that has no table.
    for (uint32_t bits : {0u, 25u}) {
        StringsHash hash;
        StringsHash::Init(&hash, allocator.get(), bits, nullptr, strcmp);
        EXPECT_EQ(StringsHash::Insert(&hash, "a", &hash), 0);
        EXPECT_EQ(StringsHash::Get(&hash, "a", 0), nullptr);
        StringsHashCursor cursor;
        StringsHash::ResetCursor(&cursor);
        EXPECT_EQ(StringsHash::Next(&hash, nullptr, nullptr, &cursor), 0);
        StringsHash::Destroy(&hash);
    }
    StringsHash hash;
    allocator.FailAll();
    EXPECT_THROW(StringsHash::Init(&hash, allocator.get(), 10, nullptr, strcmp), VEXErrorException);
}

TEST(StringsHash, OverflowGrowthFailureLeavesTheHash) {
    vextest::CountingAllocator allocator;
    StringsHash hash;
    // Ignoring case is possible here because same_bucket sends every spelling to one bucket; the
    // keyed hash would spread "Key" and "key".
    StringsHash::InitWithHashFunction(&hash, allocator.get(), 2, same_bucket, nullptr, strcasecmp);
    int value = 0;
    ASSERT_EQ(StringsHash::Insert(&hash, "Key", &value), 1);
    allocator.FailAll();
    // The bucket's own slot is taken, so this insert needs an overflow block, and the allocation
    // fails.
    EXPECT_EQ(StringsHash::Insert(&hash, "key", &value), 0);
    allocator.FailNone();
    EXPECT_EQ(StringsHash::Get(&hash, "KEY", 0), &value);
    // No second match: the failed insert left no half-made entry.
    EXPECT_EQ(StringsHash::Get(&hash, "KEY", 1), nullptr);
    StringsHash::Destroy(&hash);
}

TEST(UniqueStringsBuffer, StoresEachStringOnce) {
    vextest::CountingAllocator allocator;
    {
        UniqueStringsBuffer set(allocator.get(), 4096, 4096, 4096, 10);
        // The sentinel's 19 characters and its NUL, so the first string starts at 20.
        EXPECT_EQ(set.Size(), 20u);
        EXPECT_STREQ(reinterpret_cast<const char*>(set.Data()), "UniqueStringsBuffer");
        int one = 1, two = 2;
        EXPECT_EQ(set.Add("first", &one), 20u);
        EXPECT_EQ(set.Add("first", &two), 20u);
        uint64_t offset = 0;
        void* value = nullptr;
        ASSERT_EQ(set.Find("first", &offset, &value), 1);
        EXPECT_EQ(value, &one);
        // "first" takes six bytes with its NUL, from 20 to 25. The repeated Add before this
        // appended nothing.
        EXPECT_EQ(set.Add("second", &one), 26u);
        // The value changes but the offset does not, so offsets held by callers stay good.
        EXPECT_EQ(set.Set("first", &two), 20u);
        ASSERT_EQ(set.Find("first", &offset, &value), 1);
        EXPECT_EQ(value, &two);
        EXPECT_STREQ(set.StringAt(26), "second");
        EXPECT_EQ(set.StringAt(1000), nullptr);

        std::vector<std::string> seen;
        set.Rewind();
        const char* string;
        while (set.Next(&string, nullptr)) seen.push_back(string);
        // Sorted because the walk follows the buckets, whose order depends on the process key.
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));

        EXPECT_EQ(set.Remove("second"), 0);
        EXPECT_EQ(set.Remove("second"), -1);
        EXPECT_EQ(set.Find("second", nullptr, nullptr), 0);
        set.Clear();
        EXPECT_EQ(set.Size(), 20u);
        // Clear keeps the sentinel, so the next string starts at 20 again, as in a new set.
        EXPECT_EQ(set.Add("again", &one), 20u);
    }
    EXPECT_EQ(allocator.live_blocks(), 0u);

    // Fails the first allocation, then the second. The destructor does not run after a throw, so
    // the zero block count shows that the constructor itself released what it had taken.
    for (uint64_t failing : {1, 2}) {
        allocator.FailNth(failing);
        EXPECT_THROW(UniqueStringsBuffer(allocator.get(), 4096, 4096, 4096, 10), VEXErrorException);
        allocator.FailNone();
        EXPECT_EQ(allocator.live_blocks(), 0u);
    }
}

}  // namespace
