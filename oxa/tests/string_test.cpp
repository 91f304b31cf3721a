#include "oxa/rtl/string.h"
#include "oxa/rtl/vector.h"

#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "testing/oxa/counting_allocator.h"

namespace {

using oxa::u16string_t;
using vextest::oxa::CountingAllocator;

std::u16string Std(const u16string_t& s) { return s.str(); }

template <typename F>
std::string ThrownText(F f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

TEST(String, UnitsStayInlineUpToSevenAndTheEighthAllocatesFifteen) {
    CountingAllocator allocator;
    {
        u16string_t s(&allocator);
        s.append(u"abcdefg");
        EXPECT_TRUE(s.is_inline());
        EXPECT_EQ(allocator.allocations(), 0u);
        s.push_back(u'h');
        EXPECT_FALSE(s.is_inline());
        EXPECT_EQ(s.capacity(), 14u);
        EXPECT_EQ(allocator.live_bytes(), 15u * sizeof(char16_t));
        EXPECT_EQ(Std(s), u"abcdefgh");

        oxa::string_t narrow(&allocator);
        narrow.append("0123456789abcde");
        EXPECT_TRUE(narrow.is_inline());
    }
    EXPECT_TRUE(allocator.balanced());
}

TEST(String, SelfAppendAcrossAReallocationDoublesTheText) {
    CountingAllocator allocator;
    {
        u16string_t s(u"0123456789", &allocator);  // exactly full
        ASSERT_EQ(s.capacity(), 10u);
        s.append(s.data(), s.length());
        EXPECT_EQ(Std(s), u"01234567890123456789");

        oxa::string_t n("abcdefghijklmno");  // inline and full
        n.append(n.data() + 1, 3);
        EXPECT_EQ(n.str(), "abcdefghijklmnobcd");

        u16string_t t(u"xyz");
        t.insert(1, t.data(), t.length());
        EXPECT_EQ(Std(t), u"xxyzyz");
    }
    EXPECT_TRUE(allocator.balanced());
}

TEST(String, CopyTakesTheSourceAllocatorAndExactCapacity) {
    CountingAllocator a;
    {
        u16string_t source(u"abcdefghijklmnopqrst", &a);
        u16string_t copy(source);
        EXPECT_EQ(copy.capacity(), 20u);
        EXPECT_EQ(copy.allocator(), &a);
        EXPECT_EQ(Std(copy), Std(source));
    }
    EXPECT_TRUE(a.balanced());
}

TEST(String, AssignAcrossAllocatorsAdoptsTheSource) {
    CountingAllocator a, b;
    {
        u16string_t from(u"text from the source side", &a);
        u16string_t to(u"old text that was in b", &b);
        to = from;
        EXPECT_EQ(to.allocator(), &a);
        EXPECT_EQ(Std(to), Std(from));
        EXPECT_EQ(b.live_blocks(), 0u);

        // With one allocator the block is reused when large enough.
        u16string_t shorter(u"short", &a);
        const size_t before = a.allocations();
        to = shorter;
        EXPECT_EQ(a.allocations(), before);
        EXPECT_EQ(Std(to), u"short");
        to = to;
        EXPECT_EQ(Std(to), u"short");
    }
    EXPECT_TRUE(a.balanced());
    EXPECT_TRUE(b.balanced());
}

TEST(String, BoundsAndLimitsThrowTheirTexts) {
    u16string_t two(u"ab");
    struct Case {
        std::string expected;
        std::string thrown;
    } cases[] = {
        {"oxa::basic_string_t::erase_impl", ThrownText([&] { two.erase(3, 1); })},
        {"oxa::basic_string_t::at()", ThrownText([&] { two.at(2); })},
        {"oxa::vector_t::at() const", ThrownText([] { oxa::vector_t<int>().at(0); })},
        {"oxa::basic_string_t::compare", ThrownText([&] { two.compare(3, u16string_t::npos, u"a", 1); })},
        {"oxa::basic_string_t constructor", ThrownText([] { u16string_t s(u"a", static_cast<size_t>(-5)); })},
        {"oxa::basic_string_t constructor", ThrownText([] { oxa::string_t s("a", static_cast<size_t>(-1)); })},
        {"oxa::basic_string_t::reserve_extra()", ThrownText([&] { two.reserve_extra(nullptr, 0x7FFFFFFFFFFFFFFDull); })},
        {"oxa::basic_string_t::resize_extra_at",
         ThrownText([&] { two.resize_extra_at(nullptr, 0x7FFFFFFFFFFFFFFDull, 0, 0); })},
        {"vector::append", ThrownText([] {
             oxa::vector_t<uint32_t> v;
             v.append(7u, 1);
             v.append(7u, oxa::vector_t<uint32_t>::max_size());
         })},
    };
    for (const auto& c : cases) EXPECT_EQ(c.thrown, c.expected);
    EXPECT_THROW(two.erase(3), std::out_of_range);
    EXPECT_THROW(two.compare(3, 1, u"", 0), std::out_of_range);
    // A request under the character limit that no allocator can serve.
    CountingAllocator allocator;
    {
        u16string_t s(u"ab", &allocator);
        EXPECT_THROW(s.reserve_extra(nullptr, 0x7FFFFFFFFFFFFFF0ull), std::bad_alloc);
        EXPECT_EQ(Std(s), u"ab");
    }
    EXPECT_EQ(Std(two), u"ab");
}

TEST(String, CompareTable) {
    const u16string_t two(u"ab");
    struct Case {
        size_t pos, n;
        const char16_t* other;
        int expected;
    } cases[] = {
        {0, u16string_t::npos, u"ab", 0},   {0, u16string_t::npos, u"abc", -1}, {0, u16string_t::npos, u"a", 1},
        {2, u16string_t::npos, u"", 0},     {2, 5, u"x", -1},                   {1, 1, u"b", 0},
        {0, u16string_t::npos, u"\xFFFF", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(two.compare(c.pos, c.n, c.other, u16string_t::Length(c.other)), c.expected) << c.pos;
    }
}

TEST(String, FailedGrowthLeavesTheStringUnchanged) {
    CountingAllocator allocator;
    {
        u16string_t s(u"abc", &allocator);
        allocator.FailAt(1);
        EXPECT_THROW(s.append(u"0123456789"), std::bad_alloc);
        EXPECT_EQ(Std(s), u"abc");
        s.append(u"0123456789");
        s.insert(1, u"--", 2);
        EXPECT_EQ(Std(s), u"a--bc0123456789");
        s.erase(1, 2);
        s.erase(12);
        EXPECT_EQ(Std(s), u"abc012345678");
    }
    EXPECT_TRUE(allocator.balanced());
}

TEST(String, SwapExchangesInlineAndHeapStorage) {
    CountingAllocator a;
    {
        u16string_t small(u"tiny");
        u16string_t big(u"a good deal longer", &a);
        small.swap(big);
        EXPECT_EQ(Std(small), u"a good deal longer");
        EXPECT_EQ(small.allocator(), &a);
        EXPECT_EQ(Std(big), u"tiny");
        EXPECT_TRUE(big.is_inline());
        u16string_t moved(std::move(small));
        EXPECT_EQ(Std(moved), u"a good deal longer");
        EXPECT_TRUE(small.empty());
    }
    EXPECT_TRUE(a.balanced());
}

TEST(Vector, ByteAppendFormsGrowAndUseTheAllocator) {
    CountingAllocator allocator;
    {
        oxa::vector_t<uint8_t> v(&allocator);
        const uint8_t bytes[] = {1, 2, 3, 4, 5};
        v.append(bytes, 5);
        EXPECT_EQ(v.capacity(), 5u);
        v.append(uint8_t{0xAB}, 3);
        EXPECT_EQ(v.size(), 8u);
        EXPECT_EQ(v.capacity(), 10u);  // twice the old size
        EXPECT_EQ(v[7], 0xAB);
        v.append(bytes, 1);
        EXPECT_EQ(v.capacity(), 10u);
        EXPECT_EQ(allocator.live_blocks(), 1u);

        allocator.FailAt(1);
        EXPECT_THROW(v.append(bytes, 5), std::bad_alloc);
        EXPECT_EQ(v.size(), 9u);
        EXPECT_THROW(v.append(bytes, SIZE_MAX - 3), std::length_error);
        EXPECT_THROW(v.at(9), std::out_of_range);

        oxa::vector_t<uint8_t> copy(v);
        EXPECT_EQ(copy.allocator(), &allocator);
        EXPECT_EQ(copy.size(), 9u);
        copy.resize(12);
        EXPECT_EQ(copy[11], 0);
        copy.resize(2);
        EXPECT_EQ(copy.size(), 2u);
    }
    EXPECT_TRUE(allocator.balanced());
}

TEST(Vector, HoldsStringPairs) {
    CountingAllocator allocator;
    {
        oxa::vector_t<std::pair<u16string_t, u16string_t>> v(&allocator);
        for (int i = 0; i < 20; ++i) {
            v.emplace_back(u16string_t(u"a key long enough to allocate", &allocator), u16string_t(u"v"));
        }
        auto copy = v;
        EXPECT_EQ(copy.size(), 20u);
        EXPECT_EQ(Std(copy[19].first), u"a key long enough to allocate");
    }
    EXPECT_TRUE(allocator.balanced());
}

}  // namespace
