/*
 * Checks how a CFDocStatus becomes message text and how error and issue numbers map to strings and
 * severities. Status builds the values through the type's own setters, so the message table covers
 * those together with FormatCFDocError. The remaining tests cover small and zero-sized buffers, a
 * null status, an overlong file name and numbers outside the known ones.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <expat.h>

#include "CFDocStatus.h"

namespace {

// Starts from a zeroed struct, and passes null file and text on to the setters, so a case that
// names neither also checks that the message leaves them out.
CFDocStatus Status(int32_t code, int32_t module, int32_t detail, uint32_t line = 0, const char* file = nullptr,
                   const char* text = nullptr) {
    CFDocStatus s{};
    s.code = code;
    s.module = module;
    s.detail = detail;
    s.line = line;
    CFDocStatus::SetFile(&s, file);
    CFDocStatus::SetText(&s, text);
    return s;
}

// The module decides how detail is read: an errno for 1, an issue number for 6 (-2 turns "Invalid
// data" into "Unexpected tag"), an expat code for 7. Codes 4 and 6 put the file name inside the
// sentence, 8 and 9 in front as "File x: ", and 7 drops it even when asked for it. A line of 0
// isn't printed.
TEST(FormatCFDocError, MessageTable) {
    struct Case {
        CFDocStatus status;
        int with_file;
        std::string expected;
    } cases[] = {
        {Status(4, 1, ENOENT, 0, "/x/y.xml"), 1, "Couldn't open file /x/y.xml (No such file or directory)"},
        {Status(4, 1, ENOENT, 0, "/x/y.xml"), 0, "Couldn't open file (No such file or directory)"},
        {Status(6, 4, 0, 0, "f"), 1, "Couldn't save file f (module: terms)"},
        {Status(3, 0, 0), 1, "Couldn't create file"},
        {Status(9, 6, -2, 7), 0, "Unexpected tag (line 7)"},
        {Status(9, 6, -2, 7, "doc.xml", "Foo"), 0, "Unexpected tag ('Foo', line 7)"},
        {Status(9, 6, -4, 0, "doc.xml", "Foo"), 1, "File doc.xml: Invalid attribute value ('Foo')"},
        {Status(9, 6, 0), 0, "Invalid data"},
        {Status(9, 7, XML_ERROR_UNKNOWN_ENCODING, 1), 0, "unknown encoding (line 1)"},
        {Status(8, 3, 0, 0, "a.xml"), 1, "File a.xml: Data processing failed (module: sigdb)"},
        {Status(7, 0, 0, 0, "a.xml"), 1, "No memory"},
        {Status(2, 9, 0), 0, "Invalid function argument (module: unknown)"},
        {Status(0, 2, 0), 0, "No error"},
        {Status(10, 0, 0), 0, "Data export is prohibited"},
    };
    for (const Case& c : cases) {
        char buffer[256];
        EXPECT_EQ(std::string(FormatCFDocError(&c.status, buffer, sizeof buffer, c.with_file)), c.expected);
    }
}

TEST(FormatCFDocError, BoundsAndMissingArguments) {
    CFDocStatus s = Status(9, 6, -2, 7, nullptr, "some text");
    char small[8];
    // Eight bytes hold seven characters and the terminator.
    EXPECT_STREQ(FormatCFDocError(&s, small, sizeof small, 0), "Unexpec");
    char untouched[4] = {'x', 'x', 'x', 0};
    // With size 0 the buffer isn't written, so the empty string returned has to live elsewhere.
    EXPECT_STREQ(FormatCFDocError(&s, untouched, 0, 0), "");
    EXPECT_EQ(untouched[0], 'x');
    EXPECT_STREQ(FormatCFDocError(nullptr, small, sizeof small, 0), "");
    // 600 characters are cut to 511 plus the terminator.
    std::string long_name(600, 'n');
    CFDocStatus::SetFile(&s, long_name.c_str());
    EXPECT_EQ(strlen(s.file), 511u);
}

TEST(CFDocTexts, CodesIssuesAndSeverities) {
    EXPECT_STREQ(CFDocErrorString(11), "Unknown error");
    EXPECT_STREQ(CFDocErrorString(100), "Internal error");
    EXPECT_STREQ(CFDocIssueString(9), "Unknown warning");
    EXPECT_STREQ(CFDocIssueString(-10), "Unknown error");
    EXPECT_STREQ(CFDocIssueString(-8), "Missing 'text' attribute");
    // Issue 0 gives null and not an empty string, so callers must test before printing.
    EXPECT_EQ(CFDocIssueString(0), nullptr);
    // Positive issues have a severity from 1 to 3, with 1 also for the unknown 42; zero and
    // negative ones give 0.
    const std::pair<int, int> severities[] = {{1, 3}, {3, 2}, {2, 1}, {8, 1}, {42, 1}, {0, 0}, {-3, 0}};
    for (auto [issue, severity] : severities) EXPECT_EQ(CFDocIssueSeverity(issue), severity) << issue;
}

}  // namespace
