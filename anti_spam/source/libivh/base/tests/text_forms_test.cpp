/*
 * Checks the conversions between binary signature entries and their text, and the comparison of
 * two texts of one kind. The kind number picks the format: hex digits, plain text, or records of
 * counted codes that may carry a position. Return codes and results are checked apart, because a
 * call may return 0 and still leave its result unwritten.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "IVHTextForms.h"
#include "testing/engine/log_capture.h"

namespace {

using namespace ivh;

std::string Text(uint32_t kind, const std::vector<uint8_t>& bytes, int* code = nullptr) {
    IVHSignatureEntry entry{const_cast<uint8_t*>(bytes.data()), bytes.size(), kind, 0};
    char* text = nullptr;
    const int rc = IVHSignature2TXT(vex_default_allocator(), &entry, &text);
    if (code != nullptr) *code = rc;
    std::string out = text != nullptr ? text : "<none>";
    VEXFree(vex_default_allocator(), text);
    return out;
}

// Builds a record: the code count as four little-endian bytes, the codes, then each position value
// in four more. Record({1, 0x89, 2}) gives 03 00 00 00 01 89 02.
std::vector<uint8_t> Record(std::vector<uint8_t> codes, std::vector<uint32_t> position = {}) {
    std::vector<uint8_t> out;
    auto put = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put(static_cast<uint32_t>(codes.size()));
    out.insert(out.end(), codes.begin(), codes.end());
    for (uint32_t v : position) put(v);
    return out;
}

TEST(TextForms, SignaturesAsText) {
    std::vector<uint8_t> two = Record({1, 0x89, 2});
    const std::vector<uint8_t> one = two;
    // Appends from the copy, because a vector may not insert a range of its own elements.
    two.insert(two.end(), one.begin(), one.end());
    std::vector<uint8_t> sixteen(16);
    for (uint8_t i = 0; i < 16; ++i) sixteen[i] = i;
    EXPECT_EQ(Text(12, one), "SA-45E;");
    EXPECT_EQ(Text(12, two), "SA-45E;SA-45E;");
    EXPECT_EQ(Text(13, Record({3, 1}, {10, 20})), "[CS,10,20]");
    EXPECT_EQ(Text(1, sixteen), "000102030405060708090a0b0c0d0e0f");
    // Kind 10 stops at the first zero byte, so the d after it is not shown.
    EXPECT_EQ(Text(10, {'a', 'b', 'c', 0, 'd'}), "abc");

    vextest::LogCapture log;
    int code = 0;
    EXPECT_EQ(Text(12, Record({0xD0}), &code), "<none>");  // angle 1020
    EXPECT_EQ(code, -120);
    EXPECT_TRUE(log.Contains("IVHSignature2TXT. Exception caught:"));
    std::vector<uint8_t> cut = Record({1, 2, 3});
    // The count still says 3 but two codes remain, so reading the record would run past the
    // entry's length.
    cut.pop_back();
    EXPECT_EQ(Text(12, cut, &code), "<none>");  // a record past the entry's end
    EXPECT_EQ(code, -120);
    char* text = nullptr;
    EXPECT_EQ(IVHSignature2TXT(vex_default_allocator(), nullptr, &text), -1);
}

TEST(TextForms, TextsToSignatures) {
    IVHSignatureEntry entry{};
    // An odd number of digits leaves the last one in the high half of its byte: "0aF" becomes 0A
    // F0.
    ASSERT_EQ(MakeIVHSignatureFromString(vex_default_allocator(), "0aF", 1, &entry), 0);
    ASSERT_EQ(entry.length, 2u);
    EXPECT_EQ(entry.data[0], 0x0A);
    EXPECT_EQ(entry.data[1], 0xF0);
    EXPECT_EQ(entry.kind, 1u);
    VEXFree(vex_default_allocator(), entry.data);

    vextest::LogCapture log;
    EXPECT_EQ(MakeIVHSignatureFromString(vex_default_allocator(), "0aF", 13, &entry), 37);
    // The refused call clears the entry, which until now still held the pointer freed above.
    EXPECT_EQ(entry.data, nullptr);
    EXPECT_EQ(entry.length, 0u);
    EXPECT_TRUE(log.Contains("conversion of signature of this type(13) is not supported yet"));
    EXPECT_EQ(MakeIVHSignatureFromString(vex_default_allocator(), nullptr, 1, &entry), 1);

    // A kind-10 entry made from a rule's text has no terminating zero: its text is read within it.
    ASSERT_EQ(MakeIVHSignatureFromString(vex_default_allocator(), "a", 10, &entry), 0);
    // One digit makes one byte, A0, with nothing after it, so the reader must stop at the entry's
    // length.
    ASSERT_EQ(entry.length, 1u);
    char* text = nullptr;
    ASSERT_EQ(IVHSignature2TXT(vex_default_allocator(), &entry, &text), 0);
    EXPECT_EQ(std::string(text), "\xA0");
    VEXFree(vex_default_allocator(), text);
    VEXFree(vex_default_allocator(), entry.data);
}

TEST(TextForms, Comparisons) {
    // Must outlive the table, which keeps a pointer into it.
    const std::string digest(32, '7');
    // Result 1 means equal, 0 close enough and -1 different. Digests count as close when their
    // first 32 digits agree; a shorter one is not padded, so "0123" differs from itself followed
    // by zeros.
    struct Case {
        const char* first;
        std::string second;
        int kind;
        int result;
    } cases[] = {
        {"SA30E", "SA30E", 12, 1},
        {"SA30E", "CCCC", 12, -1},
        {"abcdefghijklmnopqrst", "abcdefghijklmnopqrsx", 10, 0},  // one edit in 20 characters
        {"abcdefghijklmnopqrst", "zyxwvutsrqponmlkjiha", 10, -1},
        {"77777777777777777777777777777777a", digest + "b", 1, 0},  // the same first 32 digits
        {"", digest, 1, -1},
        {"0123", "0123" + std::string(28, '0'), 11, -1},
        {digest.c_str(), digest.substr(0, 31) + "8", 2, -1},
    };
    for (const Case& c : cases) {
        int result = 99;
        EXPECT_EQ(CompareIVHSignatures(c.first, c.second.c_str(), c.kind, &result), 0) << c.first;
        EXPECT_EQ(result, c.result) << c.first << " / " << c.second;
    }
    vextest::LogCapture log;
    int result = 99;
    EXPECT_EQ(CompareIVHSignatures("[CS,1,2]", "[CS,1,2]", 13, &result), 0);
    // The kind is unsupported, yet the call returns 0; the preset 99 shows that result was not
    // written, so callers must initialise it.
    EXPECT_EQ(result, 99);
    EXPECT_TRUE(log.Contains("Comparison signatures of this type is not supported"));
    EXPECT_EQ(CompareIVHSignatures(nullptr, "a", 1, &result), -1);
    // For kind 12 an empty text is an error of the call, whereas the empty digest above merely
    // compares as different.
    EXPECT_EQ(CompareIVHSignatures("", "SA", 12, &result), -120);
}

}  // namespace
