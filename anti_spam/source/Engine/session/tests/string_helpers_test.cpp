/*
 * Exercises the string class, its reading from files and the reference-counted entry built on it,
 * with a counting allocator beneath. Small tables of inputs and expected outputs cover trimming
 * and substrings, and files in a temporary directory cover line and whole-file reading. A string
 * may have no buffer at all, so contents are compared through a helper that accepts null. The last
 * test releases a shared entry twice and requires that no block is left.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "DIdavo/EString.h"
#include "DIdavo/SqueezeEntry.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/temp_dir.h"

namespace {

using Str = TEString<char>;

std::string Text(const Str& s) { return s.Data() != nullptr ? std::string(s.Data(), s.Length()) : std::string(); }

TEST(StringHelpers, TrimCompareAndMid) {
    vextest::CountingAllocator alloc;
    struct TrimCase {
        const char* in;
        const char* out;
    } trims[] = {
        {"\ta\t\tb\r\n", "a b"}, {"   ", ""}, {"", ""}, {"x", "x"}, {" a  b \v c ", "a b \v c"}, {"\r\n", ""},
    };
    for (const TrimCase& c : trims) {
        Str s(alloc, c.in, -1);
        EXPECT_EQ(s.Trim(), 0) << c.in;
        EXPECT_EQ(Text(s), c.out) << c.in;
    }

    Str empty(alloc);
    EXPECT_EQ(empty.Compare(""), 0);
    EXPECT_EQ(empty.Compare(nullptr), 0);
    Str abc(alloc, "abc", -1);
    EXPECT_EQ(abc.Compare("abc"), 0);
    EXPECT_NE(abc.Compare("abd"), 0);
    EXPECT_NE(abc.Compare("ab"), 0);

    struct MidCase {
        int64_t start, count;
        int code;
        const char* out;
    } mids[] = {
        {0, -1, 0, "abc"}, {1, 1, 0, "b"}, {1, 10, 0, "bc"}, {-5, 2, 0, "ab"}, {3, 1, 0, ""}, {4, 1, 1, ""},
    };
    for (const MidCase& c : mids) {
        Str target(alloc, "old", -1);
        EXPECT_EQ(abc.Mid(target, c.start, c.count), c.code) << c.start;
        EXPECT_EQ(Text(target), c.out) << c.start;
        if (c.code == 1) {
            EXPECT_EQ(target.Data(), nullptr);
        }
    }
    Str none(alloc);
    Str target(alloc, "x", -1);
    EXPECT_EQ(none.Mid(target, 0, 1), 1);

    vextest::LogCapture capture;
    Str self(alloc, "hello", -1);
    // Source and target are the same object: the result is still right, but the call logs a
    // notice. The expected text includes the position of that check inside EString, so moving the
    // check changes it.
    EXPECT_EQ(self.Mid(self, 1, 3), 0);
    EXPECT_EQ(Text(self), "ell");
    EXPECT_THAT(capture.texts(),
                ::testing::Contains(std::string("VEX_FALSE_CONDITION_INDICATION at lib/DIdavo/include/DIdavo/EString:735, "
                                                "condition: m_data != substr.m_data")));

    Str grown(alloc, "ab", -1);
    EXPECT_EQ(grown.Resize(5, '-'), 0);
    EXPECT_EQ(Text(grown), "ab---");
    EXPECT_EQ(grown.Resize(-3, '-'), 0);
    EXPECT_EQ(grown.Length(), 0);
    // Comes last because every later allocation fails. Length 100 needs a larger buffer, so the
    // call has to report code 3.
    alloc.FailAll();
    EXPECT_EQ(grown.Resize(100, 'x'), 3);
}

TEST(StringHelpers, ReadLineAndReadFile) {
    vextest::CountingAllocator alloc;
    vextest::TempDir dir;
    dir.Write("lines", "one\r\ntwo\nthree");
    dir.Write("empty", "");
    FILE* file = fopen((dir / "lines").c_str(), "rb");
    Str line(alloc);
    ASSERT_TRUE(line.ReadLine(file, '\n'));
    EXPECT_EQ(Text(line), "one");
    ASSERT_TRUE(line.ReadLine(file, '\n'));
    EXPECT_EQ(Text(line), "two");
    ASSERT_TRUE(line.ReadLine(file, '\n'));
    EXPECT_EQ(Text(line), "three");
    // The last line is returned even without a line feed; false comes only when nothing is left to
    // read.
    EXPECT_FALSE(line.ReadLine(file, '\n'));
    rewind(file);
    ASSERT_TRUE(line.ReadLine(file, 'w'));
    EXPECT_EQ(Text(line), "one\r\nt");  // CR is kept when the delimiter is not LF
    EXPECT_FALSE(line.ReadLine(nullptr, '\n'));

    Str whole(alloc);
    rewind(file);
    ASSERT_TRUE(whole.ReadFile(file));
    EXPECT_EQ(Text(whole), "one\r\ntwo\nthree");
    fclose(file);

    FILE* empty = fopen((dir / "empty").c_str(), "rb");
    Str nothing(alloc, "previous", -1);
    // An empty file is a successful read that replaces the previous content, whereas ReadLine on
    // it reports false.
    ASSERT_TRUE(nothing.ReadFile(empty));
    EXPECT_EQ(Text(nothing), "");
    EXPECT_FALSE(nothing.ReadLine(empty, '\n'));
    fclose(empty);
    EXPECT_FALSE(nothing.ReadFile(nullptr));
}

TEST(StringHelpers, SharedSqueezeEntriesAreReleasedOnce) {
    vextest::CountingAllocator alloc;
    {
        auto* entry = new (VEXMalloc(alloc, sizeof(SqueezeEntry))) SqueezeEntry(alloc);
        entry->name.Assign("file.txt", -1);
        SharedSqueezeEntry* holder = MakeSharedEString(alloc, entry);
        ASSERT_NE(holder, nullptr);
        SharedSqueezeEntry* second = holder;
        // Copying the pointer takes no reference, so the count is raised by hand. Each release
        // sets the pointer it is given to null, and only the second one frees the entry.
        ++second->count;
        ReleaseSharedEString(holder);
        EXPECT_EQ(holder, nullptr);
        EXPECT_EQ(second->entry->name.Compare("file.txt"), 0);
        ReleaseSharedEString(second);
    }
    EXPECT_EQ(alloc.live_blocks(), 0u) << alloc.LeakReport();
}

}  // namespace
