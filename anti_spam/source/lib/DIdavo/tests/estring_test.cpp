/*
 * Exercises the TEString buffer rules, the TEStringStream and ScopedLogMessage text builders on
 * top of them, and the helpers that destroy objects and free their memory through an allocator.
 * Each test creates a CountingAllocator first and hands it to the objects under test, so they are
 * gone before it is. Its live block count shows leaks, and its refusal mode drives the failure
 * paths. LogCapture collects the log lines that failures and scoped messages produce.
 */
#include <string>

#include <gtest/gtest.h>

#include "DIdavo/EString.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"

namespace {

using vextest::CountingAllocator;
using String = TEString<char>;

// Builds the text from Data() and Length() rather than up to a NUL, and shows a string without a
// buffer as "<null>" so that it can't pass for an empty one.
std::string Text(const String& s) { return s.Data() != nullptr ? std::string(s.Data(), s.Length()) : "<null>"; }

// Capacity counts the terminator and goes by powers of two from 16: n = 15 fits 16 bytes, n = 16
// needs 32. Shrinking is more reluctant than growing: from 256, n = 40 comes down to 64, but n =
// 127 stays at 256 although 128 bytes would hold it with its terminator.
TEST(TEString, ReserveGrowsByDoublingAndShrinksByHalving) {
    CountingAllocator alloc;
    struct Case {
        int64_t start_capacity;  // reached with Reserve on an empty string, then "abc" appended
        int64_t n;
        int64_t capacity;
    } cases[] = {
        {0, 15, 16},  {0, 16, 32},   {0, 100, 128},  {0, 1, 16},    {16, 16, 32},  {16, 40, 64},
        {256, 4, 16}, {256, 40, 64}, {256, 127, 256}, {32, 4, 16}, {16, 4, 16},  {256, 200, 256}, {256, 300, 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start_capacity << " " << c.n);
        String s(alloc);
        if (c.start_capacity != 0) {
            // One less than the wanted capacity, because Reserve adds room for the terminator:
            // Reserve(255) gives 256, while Reserve(256) would give 512.
            ASSERT_TRUE(s.Reserve(c.start_capacity - 1));
            ASSERT_EQ(s.Capacity(), c.start_capacity);
            ASSERT_EQ(s.Append("abc", 3), VEX_OK);
        }
        ASSERT_TRUE(s.Reserve(c.n));
        EXPECT_EQ(s.Capacity(), c.capacity);
        if (c.start_capacity != 0) {
            EXPECT_EQ(Text(s), "abc");
        }
    }

    // Never below the text: a shrink asked for by a small n stops where the text still fits.
    String s(alloc);
    ASSERT_EQ(s.Assign(std::string(100, 'x').c_str(), 100), VEX_OK);
    ASSERT_TRUE(s.Reserve(500));
    ASSERT_EQ(s.Capacity(), 512);
    // The 100 characters need 101 bytes, so halving from 512 passes 256 and ends at 128; 64 would
    // cut the text.
    ASSERT_TRUE(s.Reserve(4));
    EXPECT_EQ(s.Capacity(), 128);
    EXPECT_EQ(Text(s), std::string(100, 'x'));

    // Zero is not a small n: it drops the text and gives the buffer back, which is why no block is
    // live while s still exists.
    ASSERT_TRUE(s.Reserve(0));
    EXPECT_EQ(s.Data(), nullptr);
    EXPECT_EQ(s.Capacity(), 0);
    EXPECT_EQ(s.Length(), 0);
    EXPECT_EQ(alloc.live_blocks(), 0u);
}

TEST(TEString, AssignAndAppend) {
    CountingAllocator alloc;
    String s(alloc);
    // Appending nothing, whether empty or null, succeeds without allocating, even when null comes
    // with a length of 5.
    EXPECT_EQ(s.Append("", -1), VEX_OK);
    EXPECT_EQ(s.Append(nullptr, 5), VEX_OK);
    EXPECT_EQ(s.Data(), nullptr);

    EXPECT_EQ(s.Assign("", 0), VEX_OK);  // an empty text still gets a buffer
    EXPECT_EQ(s.Capacity(), 16);
    EXPECT_STREQ(s.Data(), "");

    EXPECT_EQ(s.Append("0123456789", 10), VEX_OK);
    // A length of -1 means up to the NUL. 10 + 5 characters and the terminator fill the 16 bytes
    // exactly.
    EXPECT_EQ(s.Append("abcde", -1), VEX_OK);
    EXPECT_EQ(s.Capacity(), 16);
    EXPECT_EQ(s.Append("f", 1), VEX_OK);  // 16 in use needs a 17th byte for the terminator
    EXPECT_EQ(s.Capacity(), 32);
    EXPECT_EQ(Text(s), "0123456789abcdef");
    EXPECT_EQ(s.Data()[s.Length()], '\0');

    // Appending the string to itself survives the buffer moving.
    EXPECT_EQ(s.Append(s.Data(), s.Length()), VEX_OK);
    EXPECT_EQ(Text(s), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(s.Capacity(), 64);
    // The source lies inside the string's own buffer: offset 30 of 32 characters leaves "ef",
    // which must be moved before it is overwritten.
    EXPECT_EQ(s.Assign(s.Data() + 30, -1), VEX_OK);
    EXPECT_EQ(Text(s), "ef");

    EXPECT_EQ(s.Assign("xyz", 2), VEX_OK);
    EXPECT_EQ(Text(s), "xy");
    // Null releases the buffer, whereas the empty text above keeps one.
    EXPECT_EQ(s.Assign(nullptr, 0), VEX_OK);
    EXPECT_EQ(s.Capacity(), 0);
    EXPECT_EQ(s.Data(), nullptr);
    EXPECT_EQ(alloc.live_blocks(), 0u);
}

TEST(TEString, CopiesKeepTheSourceAllocator) {
    CountingAllocator alloc;
    String source(alloc, "hello", -1);
    String copy(source);
    EXPECT_EQ(copy.GetAllocator(), alloc.get());
    EXPECT_NE(copy.Data(), source.Data());
    EXPECT_EQ(Text(copy), "hello");

    const ConstTEString<char>& view = source;
    String from_view(view);
    EXPECT_EQ(Text(from_view), "hello");
    EXPECT_EQ(from_view.Capacity(), 16);

    // Constructing from an empty or null text takes no buffer, unlike Assign("", 0), and a copy of
    // such a string takes none either.
    String empty(alloc, "", -1);
    String null_text(alloc, nullptr, 4);
    String copy_of_empty(empty);
    EXPECT_EQ(empty.Data(), nullptr);
    EXPECT_EQ(null_text.Data(), nullptr);
    EXPECT_EQ(copy_of_empty.Data(), nullptr);

    String target(alloc);
    target.AssignOrThrow(source);
    EXPECT_EQ(Text(target), "hello");
    // One block each for source, copy, from_view and target; the three strings without text hold
    // none.
    EXPECT_EQ(alloc.live_blocks(), 4u);
}

TEST(TEString, RefusedMemoryLeavesTheStringAsItWas) {
    CountingAllocator alloc;
    vextest::LogCapture capture(VEX_LOG_ERROR);
    // Built before memory is refused, with 10 characters in 16 bytes, so each later operation on
    // it that needs more room has to ask the allocator.
    String s(alloc, "0123456789", -1);
    alloc.FailAll();
    unsigned before = vex_allocator_failure_count();

    EXPECT_FALSE(s.Reserve(100));
    EXPECT_EQ(s.Append("0123456789", 10), VEX_ERROR_NO_MEMORY);
    EXPECT_EQ(s.Assign(std::string(40, 'y').c_str(), 40), VEX_ERROR_NO_MEMORY);
    EXPECT_EQ(Text(s), "0123456789");
    EXPECT_EQ(s.Capacity(), 16);

    // Returning without an exception counts as a failure too; otherwise an action that wrongly
    // succeeded would pass unnoticed.
    auto expect_code = [](auto&& action, int code) {
        try {
            action();
            ADD_FAILURE() << "no exception";
        } catch (const VEXErrorException& e) {
            EXPECT_EQ(e.code, code);
        }
    };
    expect_code([&] { s.AppendOrThrow("0123456789", 10); }, VEX_ERROR_NO_MEMORY);
    expect_code([&] { String t(alloc, "x", 1); }, VEX_ERROR_NO_MEMORY);
    expect_code([&] { String t(s); }, VEX_ERROR_NO_MEMORY);
    expect_code([&] { String t(static_cast<const ConstTEString<char>&>(s)); }, VEX_ERROR_NO_MEMORY);
    EXPECT_EQ(Text(s), "0123456789");

    // Three refused calls that return and four that throw make 7. The counter wraps at 1024, so
    // 1020 before would mean 3 after.
    EXPECT_EQ(vex_allocator_failure_count(), (before + 7) % 1024);
    auto texts = capture.texts();
    ASSERT_EQ(texts.size(), 7u);
    EXPECT_EQ(texts[0].rfind("VEX_ERROR_INDICATION at lib/DIdavo/include/DIdavo/EString:", 0), 0u) << texts[0];
}

TEST(TEStringStream, FormatsNumbersAndTexts) {
    CountingAllocator alloc;
    // SetHex(1) holds for the next number only: the first case prints 255 in hex, then in decimal.
    // Hex is padded to the width of the type, 8 digits for int and 16 for long. The smallest long
    // is written as a subtraction because its magnitude doesn't fit a signed literal.
    struct Case {
        void (*append)(TEStringStream&);
        const char* text;
    } cases[] = {
        {[](TEStringStream& s) { s.SetHex(1).AppendInt(255).AppendString(" ").AppendInt(255); }, "0x000000ff 255"},
        {[](TEStringStream& s) { s.AppendULong(18446744073709551615ull); }, "18446744073709551615"},
        {[](TEStringStream& s) { s.SetHex(1).AppendULong(18446744073709551615ull); }, "0xffffffffffffffff"},
        {[](TEStringStream& s) { s.AppendInt(-5).AppendUInt(4294967295u); }, "-54294967295"},
        {[](TEStringStream& s) { s.SetHex(1).AppendUInt(16); }, "0x00000010"},
        {[](TEStringStream& s) { s.AppendLong(-9223372036854775807 - 1); }, "-9223372036854775808"},
        {[](TEStringStream& s) { s.SetHex(1).AppendLong(1); }, "0x0000000000000001"},
        {[](TEStringStream& s) { s.SetHex(1).SetHex(0).AppendInt(10); }, "10"},
        {[](TEStringStream& s) { s.AppendString(nullptr).AppendString("").AppendUCString(nullptr); }, ""},
        {[](TEStringStream& s) { s.AppendUCString(reinterpret_cast<const unsigned char*>("u")); }, "u"},
    };
    for (const auto& c : cases) {
        TEStringStream stream(alloc);
        c.append(stream);
        EXPECT_STREQ(stream.c_str(), c.text);
    }

    // Another string's text counts up to its first NUL; a string without buffer adds nothing.
    TEStringStream stream(alloc);
    // The explicit length of 5 stores the inner NUL and "cd" as well, so the stream, not this
    // string, is what stops at "ab".
    String embedded(alloc, "ab\0cd", 5);
    String none(alloc);
    stream.AppendTEString(embedded).AppendTEString(none);
    EXPECT_STREQ(stream.c_str(), "ab");
    EXPECT_EQ(stream.Text().Length(), 2);

    // Fragments that cannot be stored are dropped, quietly.
    alloc.FailAll();
    vextest::LogCapture capture(VEX_LOG_CRIT);
    // The 20 characters need a larger buffer and are dropped whole; the single digit still fits in
    // the present one, so later fragments are not blocked by an earlier loss.
    stream.AppendString("0123456789abcdefghij").AppendInt(7);
    EXPECT_STREQ(stream.c_str(), "ab7");
}

TEST(ScopedLogMessage, LogsItsTextAtItsLevelOnLeavingScope) {
    CountingAllocator alloc;
    vextest::LogCapture capture(VEX_LOG_INFO);
    {
        ScopedLogMessage message(alloc, VEX_LOG_NOTICE);
        // "%s" must come out unchanged: the collected text is logged as data, not used as a
        // format.
        message.AppendString("socket ").AppendInt(3).AppendString(" 100%s");
        EXPECT_TRUE(capture.lines().empty());
    }
    { ScopedLogMessage empty(alloc, VEX_LOG_ERROR); }
    { ScopedLogMessage filtered(alloc, VEX_LOG_DEBUG); }
    auto lines = capture.lines();
    // The message without text still logs an empty line; the debug one is below the captured level
    // and leaves none.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, VEX_LOG_NOTICE);
    EXPECT_EQ(lines[0].text, "socket 3 100%s");
    EXPECT_EQ(lines[1].level, VEX_LOG_ERROR);
    EXPECT_EQ(lines[1].text, "");
    EXPECT_EQ(alloc.live_blocks(), 0u);
}

// Counts destructor runs in a static shared by all instances, so a test has to reset it before
// counting.
struct Tracked {
    static int destroyed;
    virtual ~Tracked() { ++destroyed; }
};
int Tracked::destroyed = 0;

TEST(EngineObjects, DestroyAndFreeThroughTheAllocator) {
    CountingAllocator alloc;
    auto* block = static_cast<Tracked*>(VEXMalloc(alloc, 3 * sizeof(Tracked)));
    // VEXMalloc returns raw memory, so each element is constructed in place before the helper may
    // destroy it.
    for (int i = 0; i < 3; ++i) new (block + i) Tracked;
    Tracked::destroyed = 0;
    DestroyAndFreeObjects(alloc.get(), block, 3);
    // A null block is ignored even with a count of 3, so the total stays at 3.
    DestroyAndFreeObjects<Tracked>(alloc.get(), nullptr, 3);
    EXPECT_EQ(Tracked::destroyed, 3);

    ObjectWithAllocator<Tracked> holder{new (VEXMalloc(alloc, sizeof(Tracked))) Tracked, alloc.get()};
    DestroyAndFreeWithAllocator(holder);
    ObjectWithAllocator<Tracked> empty{nullptr, alloc.get()};
    DestroyAndFreeWithAllocator(empty);
    // The three from the array plus the one in holder; the empty holder adds nothing.
    EXPECT_EQ(Tracked::destroyed, 4);
    EXPECT_EQ(alloc.live_blocks(), 0u);
}

}  // namespace
