// The string map: key order, lookups and replacement, incremental decoding and memory failures.

#include <gtest/gtest.h>

#include <string>

#include "dwc/map.h"
#include "record_test_support.h"
#include "testing/engine/counting_allocator.h"

namespace dwc {
namespace {

using testing::Hex;

// Lists the keys in iteration order. The brackets make an empty key visible, and the explicit
// length keeps a key that holds a NUL whole.
std::string Keys(const StringMap& map) {
    std::string out;
    for (const auto& [key, value] : map) {
        out += "[" + std::string(key.Text(), key.Length()) + "]";
    }
    return out;
}

TEST(StringMap, KeysComeInByteOrderWhateverTheInsertionOrder) {
    vextest::CountingAllocator alloc;
    StringMap map(alloc);
    // "a" before "ab" checks that a prefix sorts first, and "" that the empty key is allowed and
    // leads.
    for (const char* key : {"b", "a", "ab", ""}) {
        ASSERT_NE(map.FindOrInsert(String(alloc, key), String(alloc, "v")), nullptr);
    }
    EXPECT_EQ(Keys(map), "[][a][ab][b]");
    // The count 04, then key and value each behind its length: 00 and 01 76 for the empty key, 01
    // 61 01 76 for "a", and so on in sorted order.
    EXPECT_EQ(testing::Encoded(map), Hex("04 00 01 76 01 61 01 76 02 61 62 01 76 01 62 01 76"));

    StringMap bytes(alloc);
    // Bytes must compare as unsigned: with a signed char 80 would be negative and sort before "A".
    for (const char* key : {"\x80", "a", "\x7F", "A"}) {
        bytes.FindOrInsert(String(alloc, key), String(alloc, ""));
    }
    EXPECT_EQ(Keys(bytes), "[A][a][\x7F][\x80]");

    // Keys holding a NUL are whole keys of their own.
    StringMap nul(alloc);
    // The lengths are given because a text taken up to its NUL would make both keys the same "a".
    nul.FindOrInsert(String(alloc, "a", 1), String(alloc, "1"));
    nul.FindOrInsert(String(alloc, "a\0", 2), String(alloc, "2"));
    EXPECT_EQ(nul.size(), 2);
    EXPECT_EQ(std::string(nul.Find(String(alloc, "a\0", 2))->second.Text()), "2");
    EXPECT_EQ(std::string(nul.Find(String(alloc, "a", 1))->second.Text()), "1");
    StringMap decoded(alloc);
    // The round trip shows that the NUL is covered by the encoded length as well.
    const auto encoded = testing::Encoded(nul);
    EXPECT_EQ(decoded.Decode(encoded.data(), static_cast<int64_t>(encoded.size())).status, 0);
    EXPECT_TRUE(decoded == nul);
}

TEST(StringMap, FindOrInsertKeepsAndInsertOrReplaceReplaces) {
    vextest::CountingAllocator alloc;
    StringMap map(alloc);
    map.FindOrInsert(String(alloc, "k"), String(alloc, "v"));
    // The existing entry is returned with its old value; the "x" offered is dropped.
    EXPECT_EQ(std::string(map.FindOrInsert(String(alloc, "k"), String(alloc, "x"))->second.Text()), "v");
    EXPECT_EQ(std::string(map.InsertOrReplace(String(alloc, "k"), String(alloc, "x"))->second.Text()), "x");
    EXPECT_EQ(map.size(), 1);
    EXPECT_TRUE(map.Erase(String(alloc, "k")));
    // Erasing a key that is no longer there is reported by false, not as an error.
    EXPECT_FALSE(map.Erase(String(alloc, "k")));
    EXPECT_EQ(map.Find(String(alloc, "k")), nullptr);
}

TEST(StringMap, AnEntryAppearsOnlyWhenItsValueIsComplete) {
    vextest::CountingAllocator alloc;
    StringMap map(alloc);
    map.FindOrInsert(String(alloc, "old"), String(alloc, "x"));
    // One entry: count 01, key 01 6B ("k"), value 01 76 ("v").
    const auto bytes = Hex("01 01 6B 01 76");
    int64_t kept = 0;
    for (size_t i = 0; i + 1 < bytes.size(); ++i) {
        // Each call sees the bytes from the first unconsumed one up to byte i, so the map must
        // remember between calls how far it got. The loop stops one byte short, which is why each
        // call asks for more.
        const CodecResult r = map.Decode(bytes.data() + kept, static_cast<int64_t>(i + 1) - kept);
        EXPECT_EQ(r.status, 1);
        kept += r.count;
        EXPECT_EQ(map.size(), 0) << "emptied when the count is read, no entry before its value";
    }
    EXPECT_EQ(map.Decode(bytes.data() + kept, static_cast<int64_t>(bytes.size()) - kept).status, 0);
    EXPECT_EQ(Keys(map), "[k]");
    // The only entry is followed by a comma too, and the expected text fixes that.
    EXPECT_EQ(testing::Json(map), "{\n    \"k\":\"v\",\n}");
}

TEST(StringMap, MemoryFailuresLeaveTheMapUnchangedOrThrow) {
    vextest::CountingAllocator alloc;
    StringMap map(alloc);
    map.FindOrInsert(String(alloc, "k"), String(alloc, "v"));
    // Key and value are made before allocations start to fail, so the failure falls inside the
    // insertion and not in building its arguments.
    const String key(alloc, "n");
    const String value(alloc, "w");
    alloc.FailAll();
    EXPECT_EQ(map.FindOrInsert(key, value), nullptr);
    EXPECT_EQ(Keys(map), "[k]");
    // A copy constructor has no result to return null through, so it throws. The inner handler
    // checks the code and throws again, since EXPECT_THROW only sees what leaves the block.
    EXPECT_THROW(
        {
            try {
                StringMap copy(map);
            } catch (const VEXErrorException& e) {
                EXPECT_EQ(e.code, VEX_ERROR_NO_MEMORY);
                throw;
            }
        },
        VEXErrorException);
    alloc.FailNone();
    // With memory back the source is still usable, and clearing the copy must not reach into it.
    StringMap copy(map);
    copy.Clear();
    EXPECT_EQ(map.size(), 1) << "copies are independent";
}

}  // namespace
}  // namespace dwc
