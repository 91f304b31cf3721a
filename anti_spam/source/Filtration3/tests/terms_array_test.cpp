/*
 * Tests an array of objects that each hold a varying number of four-byte elements, in two forms:
 * plain sets, and terms that also carry a 12-byte header. The cases cover growth, insertion, and
 * the step from ComputeOffsets to Serialize, which must agree on the alignment. The rest check
 * that a short write or a failed allocation is reported, and that the failed allocation leaves the
 * contents as they were.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "FltCommon.h"
#include "FltTermsArray.h"
#include "testing/engine/counting_allocator.h"

namespace {

// Returns the full length to say that everything was taken; Serialize treats a smaller number as a
// storage error.
int64_t Collect(void* sink, const void* bytes, size_t n) {
    auto* out = static_cast<std::vector<uint8_t>*>(sink);
    out->insert(out->end(), static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + n);
    return static_cast<int64_t>(n);
}

TEST(FltTermsArray, NewObjectsStartWithTheAverageRoom) {
    vextest::CountingAllocator allocator;
    FltTermsArray a;
    a.InitSets(allocator);
    ASSERT_EQ(a.AddObject(nullptr), 0);
    EXPECT_EQ(a.DescriptorAt(0)->capacity, 1u);
    const uint32_t three[] = {1, 2, 3};
    const uint32_t five[] = {1, 2, 3, 4, 5};
    ASSERT_EQ(a.AppendElements(0, three, 3), 0);
    ASSERT_EQ(a.AddObjectWithElements(five, 5, nullptr), 0);
    ASSERT_EQ(a.AddObject(nullptr), 0);
    // The room is one more than the average so far: 3 + 5 elements in 2 objects average 4, which
    // gives 5. With nothing stored the average is 0, hence the 1 above.
    EXPECT_EQ(a.DescriptorAt(2)->capacity, 5u);
}

TEST(FltTermsArray, InsertKeepsOrderAndRefusesBadPositions) {
    vextest::CountingAllocator allocator;
    FltTermsArray a;
    a.InitSets(allocator);
    ASSERT_EQ(a.AddObject(nullptr), 0);
    const uint32_t v[] = {10, 30};
    ASSERT_EQ(a.AppendElements(0, v, 2), 0);
    const uint32_t twenty = 20;
    ASSERT_EQ(a.InsertElement(0, 1, &twenty), 0);
    const uint32_t forty = 40;
    ASSERT_EQ(a.InsertElement(0, 3, &forty), 0);  // at the count: appends
    // The object now has four elements, so position 4 would still append and 5 is the first to be
    // refused. The next call fails because there is no object 3.
    EXPECT_EQ(a.InsertElement(0, 5, &forty), CF_ERR_INVALID_ARG);
    EXPECT_EQ(a.InsertElement(3, 0, &forty), CF_ERR_INVALID_ARG);
    ASSERT_EQ(a.CountAt(0), 4u);
    const uint8_t* e = a.ElementsAt(0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(flt::LoadLe32(e + 4 * i), uint32_t(10 * (i + 1)));
    }
}

TEST(FltTermsArray, OffsetsAndSerialisation) {
    vextest::CountingAllocator allocator;
    FltTermsArray terms;
    terms.InitTerms(allocator);
    const uint8_t header[12] = {1, 0, 0, 0x10};
    const uint32_t words[] = {0x30000001, 0x30000002};
    ASSERT_EQ(terms.AddObjectWithElements(words, 1, header), 0);
    ASSERT_EQ(terms.AddObjectWithElements(words, 2, header), 0);
    // A stored term is a four-byte count, the 12-byte header and its words. One word takes 4 + 12
    // + 4 = 20 bytes, rounded up to 24 for alignment 8, so the second term starts at 24. With two
    // words it fills 24 more, 48 in all.
    EXPECT_EQ(terms.ComputeOffsets(0, 8, 4, false), 64);
    EXPECT_EQ(terms.DescriptorAt(0)->offset, 0u);
    EXPECT_EQ(terms.DescriptorAt(1)->offset, 24u);
    std::vector<uint8_t> out;
    EXPECT_EQ(terms.Serialize(Collect, &out, 40, nullptr, 0, 5), CF_ERR_INVALID_ARG);
    // Seven bytes hold neither a whole term nor a whole number of elements, so the output must
    // come out right even when it is passed on in uneven pieces.
    uint8_t buffer[7];
    ASSERT_EQ(terms.Serialize(Collect, &out, 8, buffer, sizeof buffer, 5), 0);
    ASSERT_EQ(out.size(), 48u);
    EXPECT_EQ(flt::LoadLe32(out.data()), 1u);
    EXPECT_EQ(flt::LoadLe32(out.data() + 24), 2u);
    EXPECT_EQ(flt::LoadLe32(out.data() + 44), 0x30000002u);
    out.clear();
    EXPECT_EQ(terms.Serialize(Collect, &out, 4, nullptr, 0, 5), CF_ERR_BAD_DATA);  // computed for 8
    EXPECT_EQ(terms.ComputeOffsets(0, 0, 4, false), CF_ERR_BAD_DATA);
}

TEST(FltTermsArray, ShortWritesFail) {
    vextest::CountingAllocator allocator;
    FltTermsArray sets;
    sets.InitSets(allocator);
    const uint32_t v = 1;
    ASSERT_EQ(sets.AddObjectWithElements(&v, 1, nullptr), 0);
    sets.ComputeOffsets(0, 0, 4, false);
    // Claims one byte less than it was given, on every call.
    auto refuse = [](void*, const void*, size_t n) -> int64_t { return static_cast<int64_t>(n) - 1; };
    EXPECT_EQ(sets.Serialize(refuse, nullptr, 0, nullptr, 0, 5), CF_ERR_FSTORAGE);
}

TEST(FltTermsArray, FailedGrowthLeavesTheArray) {
    vextest::CountingAllocator allocator;
    FltTermsArray sets;
    sets.InitSets(allocator);
    ASSERT_EQ(sets.AddObject(nullptr), 0);
    const uint32_t v[] = {1, 2, 3};
    // The first object has room for one element, so three force it to grow. Failures are switched
    // on only now, so that the object itself exists.
    allocator.FailAll();
    EXPECT_EQ(sets.AppendElements(0, v, 3), CF_ERR_NO_MEMORY);
    EXPECT_EQ(sets.AddObject(nullptr), CF_ERR_NO_MEMORY);
    allocator.FailNone();
    // Neither failed call may leave a half-added object or a count without its elements.
    EXPECT_EQ(sets.Count(), 1u);
    EXPECT_EQ(sets.CountAt(0), 0u);
}

}  // namespace
