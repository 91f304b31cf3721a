/*
 * Checks MD5 over memory, files and streams, hex conversion in both directions, and small helpers
 * for numbers, white space and time differences. Digests are compared with the published test
 * suite and with the md5sum command, which the file test runs as a child process. Output buffers
 * are often filled with a marker byte first, so that a write past the promised length can be seen.
 */
#include "DIdavo/digest_utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "testing/temp_dir.h"

namespace {

std::string Md5Hex(const std::string& text) {
    // 32 hex digits plus the terminator.
    char out[33];
    md5_buffer_hex(text.data(), text.size(), out);
    return out;
}

TEST(Digest, Rfc1321Suite) {
    struct {
        const char* text;
        const char* digest;
    } suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& s : suite) {
        EXPECT_EQ(Md5Hex(s.text), s.digest) << '"' << s.text << '"';
    }
    unsigned char digest[16];
    // The raw form returns the caller's own buffer. Its first and last bytes match the two ends of
    // the hex digest for abc above.
    EXPECT_EQ(md5_buffer("abc", 3, digest), digest);
    EXPECT_EQ(digest[0], 0x90);
    EXPECT_EQ(digest[15], 0x72);
}

TEST(Digest, DigestToHexWritesExactly33Bytes) {
    unsigned char digest[16];
    for (int i = 0; i < 16; ++i) {
        // A multiple of 17 has the same hex digit in both halves, so the sixteen bytes run through
        // 00, 11 and so on up to ff.
        digest[i] = static_cast<unsigned char>(i * 17);
    }
    char out[40];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(md5_digest_to_hex(digest, out), out);
    EXPECT_STREQ(out, "00112233445566778899aabbccddeeff");
    EXPECT_EQ(out[33], 'x');
}

TEST(Digest, FileDigestEqualsMd5sum) {
    vextest::TempDir dir;
    std::string content;
    for (int i = 0; i < 20000; ++i) {  // more than two 8192-byte chunks, not a multiple of them
        // The multiple of 7 alone repeats every 256 bytes and would make the 8192-byte chunks
        // identical. The slowly growing second term makes them differ, so a chunk read twice or in
        // the wrong order changes the digest.
        content += static_cast<char>(i * 7 + i / 251);
    }
    auto path = dir.Write("data.bin", content);
    char ours[33];
    ASSERT_EQ(md5_file_hex(path.c_str(), ours), 0);

    const std::string command = "md5sum '" + path.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    // Zero-filled and one byte longer than the read, so the 32 digits end up terminated.
    char theirs[33] = {};
    ASSERT_EQ(std::fread(theirs, 1, 32, pipe), 32u);
    pclose(pipe);
    EXPECT_STREQ(ours, theirs);
    EXPECT_EQ(Md5Hex(content), ours);

    EXPECT_EQ(md5_file_hex((dir / "missing").c_str(), ours), -1);
    FILE* directory = std::fopen(dir.path().c_str(), "rb");  // opens, but reading fails
    ASSERT_NE(directory, nullptr);
    EXPECT_EQ(md5_stream_hex(directory, ours), -1);
    std::fclose(directory);
}

TEST(HexText, ToBytes) {
    // Every two characters give one byte, and a single one left over counts as the high half: abc
    // gives AB C0. A character that is not hex does not stop the conversion. A pair that starts
    // with one gives 0, and 1g gives 0x01, not 0x10.
    struct {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"abc", std::string("\xAB\xC0", 2)}, {"0A1b", std::string("\x0A\x1B", 2)}, {"", std::string()},
        {"FF", std::string("\xFF", 1)},       {"g1", std::string("\x00", 1)},        {"1g", std::string("\x01", 1)},
        {"zz00", std::string("\x00\x00", 2)},
    };
    for (const auto& c : cases) {
        unsigned char out[8];
        std::memset(out, 0x55, sizeof out);
        ASSERT_EQ(hex_to_bytes(out, c.text), c.bytes.size()) << c.text;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), c.bytes.size()), c.bytes) << c.text;
        EXPECT_EQ(out[c.bytes.size()], 0x55) << c.text;
    }
}

TEST(Numbers, IntToText) {
    // Negative values are written as a minus sign and the magnitude in every base. The smallest
    // int32_t is the hard case, since its magnitude, 80000000 in hex, does not fit the type. Bases
    // outside 2 to 36 give an empty text.
    struct {
        int32_t value;
        int base;
        const char* text;
    } cases[] = {
        {10, 2, "1010"},   {0, 2, "0"},         {-5, 2, "-101"},  {255, 16, "ff"},
        {-255, 16, "-ff"}, {35, 36, "z"},       {36, 36, "10"},   {12345, 37, ""},
        {7, 1, ""},        {std::numeric_limits<int32_t>::min(), 16, "-80000000"},
        {std::numeric_limits<int32_t>::max(), 36, "zik0zj"},
    };
    for (const auto& c : cases) {
        // The longest possible text is in base 2: a sign, 32 digits and the terminator, 34 bytes.
        char out[40];
        EXPECT_STREQ(int_to_text(c.value, out, c.base), c.text) << c.value << " base " << c.base;
    }
}

TEST(Numbers, RoundingAndTruncation) {
    EXPECT_EQ(round_up_decimals(0.0, 2), 0.0);
    // Rounds up, not to the nearest: 1.234 becomes 1.24, while a value that is already exact, like
    // 2.0 below, stays.
    EXPECT_NEAR(round_up_decimals(1.234, 2), 1.24, 1e-9);
    EXPECT_NEAR(round_up_decimals(1.5, 0), 2.0, 1e-9);
    EXPECT_NEAR(round_up_decimals(2.0, 1), 2.0, 1e-9);

    struct {
        double in, out;
    } cases[] = {{2.75, 2.0}, {-2.75, -2.0}, {0.5, 0.0}, {-0.5, 0.0}, {1e300, 1e300}, {3.0, 3.0}, {1.0, 1.0}};
    for (const auto& c : cases) {
        double v = c.in;
        truncate_double(&v);
        EXPECT_EQ(v, c.out) << c.in;
        // The comparison above treats -0 and +0 as equal, so the sign has to be checked
        // separately.
        EXPECT_FALSE(std::signbit(v) && c.out == 0.0) << c.in;  // small magnitudes become +0
    }
    double inf = std::numeric_limits<double>::infinity();
    truncate_double(&inf);
    EXPECT_TRUE(std::isinf(inf));
}

TEST(Numbers, WhiteSpaceAndTimes) {
    EXPECT_EQ(is_all_white_space("", 0), 1);
    EXPECT_EQ(is_all_white_space(" \t\r\n\v\f", 6), 1);
    EXPECT_EQ(is_all_white_space(" x ", 3), 0);
    // Only the given length is examined: the first character is a blank and the x behind it is not
    // seen.
    EXPECT_EQ(is_all_white_space(" x ", 1), 1);

    timeval start{10, 900000}, end{12, 100000}, out{};
    timeval_difference(&start, &end, &out);
    // From 10.9 to 12.1 seconds the microseconds would go negative, so one second is borrowed:
    // 100000 - 900000 + 1000000 = 200000, leaving 1 second. The second pair needs no borrow.
    EXPECT_EQ(out.tv_sec, 1);
    EXPECT_EQ(out.tv_usec, 200000);
    timeval later{12, 950000};
    timeval_difference(&start, &later, &out);
    EXPECT_EQ(out.tv_sec, 2);
    EXPECT_EQ(out.tv_usec, 50000);
}

}  // namespace
