/*
 * Checks the IPv4 and IPv6 record helpers and the text conversions against independent references.
 * Hand-built records go through comparison, range and mask functions with the expected results
 * listed in tables. The parsers are run side by side with glibc's inet_pton, over a fixed list of
 * odd texts and over random addresses printed by inet_ntop, while printed IPv6 texts and reverse
 * names are compared with a fixture file. Output buffers are often filled with junk first, so that
 * a value left over from before the call cannot pass for a result.
 */
#include "DIdavo/ip_utils.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "DIdavo/VEXAllocator.h"
#include "testing/paths.h"

namespace {

// Octets are given in reading order, so Ip4(10, 1, 2, 3) is 10.1.2.3. The mask defaults to 0,
// which the comparison functions treat as "compare every bit", not as "match anything".
VEXIPAddress Ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t mask = 0) {
    return VEXIPAddress{a, b, c, d, mask};
}

// Takes two digits at a time, so "20010d" gives 0x20, 0x01, 0x0d. A lone digit at the end is
// dropped because the loop needs i + 1 inside the text; the caller checks the resulting byte
// count.
std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

TEST(IpRecords, HostOrderAndRaw) {
    VEXIPAddress a = Ip4(1, 2, 3, 4, 9);
    // The first octet is the most significant: 1, 2, 3, 4 becomes 0x01020304 whatever the byte
    // order of the machine.
    EXPECT_EQ(ip4_to_host_order(&a), 0x01020304u);
    uint32_t raw = ip4_load_raw(&a);
    // The raw form keeps the octets in memory order, so it is compared byte by byte; its value as
    // an integer would differ between machines.
    EXPECT_EQ(std::memcmp(&raw, "\x01\x02\x03\x04", 4), 0);
    // 0xC0A80001 is 192.168.0.1. Writing the address also resets the mask, which was 9 until here.
    ip4_from_host_order(&a, 0xC0A80001u);
    EXPECT_EQ(a.p1, 192);
    EXPECT_EQ(a.p4, 1);
    EXPECT_EQ(a.mask, 0);
    EXPECT_FALSE(ip4_is_empty(&a));
    VEXIPAddress only_mask = Ip4(0, 0, 0, 0, 1);
    EXPECT_FALSE(ip4_is_empty(&only_mask));
    VEXIPAddress zero = vex_ip_create_v4();
    EXPECT_TRUE(ip4_is_empty(&zero));
}

TEST(IpRecords, EqualMasked) {
    struct Case {
        VEXIPAddress a, b;
        bool equal;
    } cases[] = {
        {Ip4(10, 1, 2, 3, 8), Ip4(10, 1, 2, 200, 0), true},
        {Ip4(10, 1, 2, 3, 0), Ip4(10, 1, 2, 200, 0), false},
        {Ip4(10, 1, 2, 3, 0), Ip4(10, 1, 2, 200, 8), true},  // the larger mask of the two
        {Ip4(10, 1, 2, 3, 32), Ip4(10, 1, 2, 4, 0), false},  // 32 is taken modulo 32: all bits
        {Ip4(10, 1, 2, 3, 40), Ip4(10, 1, 2, 4, 0), true},   // 40 modulo 32 is 8
        {Ip4(10, 1, 2, 3, 16), Ip4(10, 1, 9, 9, 0), true},
        {Ip4(10, 1, 2, 3, 16), Ip4(10, 2, 2, 3, 0), false},
    };
    for (const auto& c : cases) {
        // The cast prints the mask as a number; a byte-sized integer would be streamed as a
        // character. The formatter gets the address of the first octet and reads the following
        // ones from there.
        EXPECT_EQ(ip4_equal_masked(&c.a, &c.b), c.equal) << FormatIPv4Address(&c.a.p1) << " mask " << int(c.a.mask);
        EXPECT_EQ(vex_ip_is_equal(&c.a, &c.b), c.equal);
    }
    // A null record is unequal to anything passed with it here; the call must return and not read
    // through the pointer.
    EXPECT_FALSE(vex_ip_is_equal(nullptr, &cases[0].b));
}

TEST(IpRecords, RangesAndMaskSize) {
    VEXIPAddress low = Ip4(10, 0, 0, 0), high = Ip4(10, 0, 0, 255, 7);
    // The two probes are neighbours, 0x0A0000FF and 0x0A000100, so an error of one at the upper
    // end would show. Both ends belong to the range.
    VEXIPAddress in = Ip4(10, 0, 0, 255), out = Ip4(10, 0, 1, 0);
    EXPECT_TRUE(vex_ip_is_in_range(&low, &high, &in));
    EXPECT_TRUE(vex_ip_is_in_range(&low, &high, &low));
    EXPECT_FALSE(vex_ip_is_in_range(&low, &high, &out));
    EXPECT_FALSE(vex_ip_is_in_range(&low, nullptr, &in));

    // The braces zero the records, so just the bytes set below differ. Byte 0 is the most
    // significant: the range runs from 20 00 ... 00 to 20 00 ... 10, and a last byte of 0x0f falls
    // inside.
    VEXIP6Address l6{}, h6{}, a6{};
    l6.p[0] = 0x20;
    h6.p[0] = 0x20;
    h6.p[15] = 0x10;
    a6 = l6;
    a6.p[15] = 0x0f;
    EXPECT_TRUE(vex_ip6_is_in_range(&l6, &h6, &a6));
    a6.p[1] = 1;  // more significant than the last byte
    EXPECT_FALSE(vex_ip6_is_in_range(&l6, &h6, &a6));
    EXPECT_FALSE(vex_ip6_is_in_range(nullptr, &h6, &a6));
    EXPECT_TRUE(vex_ip6_is_equal(&l6, &l6));
    EXPECT_FALSE(vex_ip6_is_equal(&l6, &h6));

    struct {
        VEXIPAddress address;
        int size;
    } masks[] = {{Ip4(10, 0, 0, 1), 10}, {Ip4(192, 168, 0, 1), 8}, {Ip4(127, 255, 255, 255), 10},
                 {Ip4(128, 0, 0, 0), 8}};
    for (const auto& m : masks) {
        EXPECT_EQ(vex_ip_determine_mask_size(&m.address), m.size) << FormatIPv4Address(&m.address.p1);
    }
}

TEST(IpRecords, ExtractClearsOutput) {
    // The nines stand for an old address and mask. A successful call has to replace the octets and
    // clear the mask, since the text carries none.
    VEXIPAddress a = Ip4(9, 9, 9, 9, 9);
    EXPECT_TRUE(vex_ip_extract_address("1.2.3.4", &a));
    EXPECT_EQ(ip4_to_host_order(&a), 0x01020304u);
    EXPECT_EQ(a.mask, 0);
    // The junk is put back because the call above overwrote it; otherwise the failing call would
    // not be shown to clear the record itself.
    a = Ip4(9, 9, 9, 9, 9);
    EXPECT_FALSE(vex_ip_extract_address("1.2.3", &a));
    EXPECT_TRUE(ip4_is_empty(&a));
    EXPECT_FALSE(vex_ip_extract_address(nullptr, &a));

    VEXIP6Address b;
    // Every byte of the record becomes 0x77, so an octet or mask that the parser forgets to write
    // is visible.
    std::memset(&b, 0x77, sizeof b);
    EXPECT_TRUE(vex_ip6_extract_address("::1", &b));
    EXPECT_EQ(b.p[15], 1);
    EXPECT_EQ(b.mask, 0);
    std::memset(&b, 0x77, sizeof b);
    EXPECT_FALSE(vex_ip6_extract_address("1:::", &b));
    EXPECT_TRUE(ip6_is_empty(&b));
}

// The parsers accept exactly what glibc's inet_pton accepts.
TEST(IpText, ParsersAgreeWithGlibc) {
    // The texts cover leading zeros, values above 255, missing and extra groups, stray blanks,
    // "::" at the start, middle and end, a second "::", and a dotted IPv4 tail in different
    // positions. Each text goes to both address families, so an IPv6 text also tests the IPv4
    // parser's refusal.
    const char* corpus[] = {
        "1.2.3.4", "0.0.0.0", "255.255.255.255", "01.2.3.4", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4x",
        "1.2.3.04", "1.2.3.0", "1..2.3", ".1.2.3", "1.2.3.4.", "", " 1.2.3.4", "1.2.3.4 ", "1234.1.1.1",
        "0x1.2.3.4", "1.2.3.-4", "::", "::1", "1::", "1::2", "::1.2.3.4", "::ffff:1.2.3.4", "1:2:3:4:5:6:7:8",
        "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8", "1:2:3:4:5:6:7::8",
        "1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:7:1.2.3.4", "1::2::3", ":1::2", "1::2:", ":::", "1:::2",
        "12345::", "ABCD:ef01::", "g::", "::1.2.3", "::1.2.3.4:5", "1.2.3.4::", "::256.1.1.1",
        "::01.2.3.4", "fe80::1%eth0", "::ffff:1.2.3.4.5", "1:2:3:4:5:6::1.2.3.4", "1:2:3:4:5::1.2.3.4",
        "0:0:0:0:0:0:0:0", "::0:0", ":", "1", "1.2.3.4", "a:b:c:d:e:f:a:b", "0000:0000::00000",
        "0::0:", "::ffff:", "1:2:3:4:5:6:7:8::", "::1:2:3:4:5:6:7:8",
    };
    for (const char* text : corpus) {
        // Both buffers start as zeros and are compared after refusals too, so a parser that stores
        // part of an address before giving up is caught.
        uint8_t ours[16] = {}, theirs[16] = {};
        EXPECT_EQ(inet_pton4(text, ours), inet_pton(AF_INET, text, theirs)) << '"' << text << '"';
        EXPECT_EQ(vex_inet_pton(VEX_AF_INET, text, ours), inet_pton(AF_INET, text, theirs)) << text;
        EXPECT_EQ(std::memcmp(ours, theirs, 4), 0) << text;
        // Clearing both buffers keeps the octets of a successful IPv4 parse out of the 16-byte
        // comparison.
        std::memset(ours, 0, 16);
        std::memset(theirs, 0, 16);
        EXPECT_EQ(vex_inet_pton(VEX_AF_INET6, text, ours), inet_pton(AF_INET6, text, theirs)) << '"' << text << '"';
        EXPECT_EQ(std::memcmp(ours, theirs, 16), 0) << text;
    }
    uint8_t out[16];
    // An unknown family returns -1, apart from the 0 that means the text was not an address.
    EXPECT_EQ(vex_inet_pton(7, "1.2.3.4", out), -1);
}

// Random addresses printed by glibc, with upper-case and dotted variants, parse back the same.
TEST(IpText, ParsesWhatGlibcPrints) {
    // The fixed seed produces the same addresses in each run, so a failure can be repeated.
    std::mt19937 rng(5);
    for (int i = 0; i < 2000; ++i) {
        uint8_t bytes[16];
        for (auto& b : bytes) {
            // About two bytes in three become zero. That yields runs of zero groups of varying
            // length and place, which is what makes inet_ntop print "::"; uniformly random bytes
            // would rarely do so.
            b = (rng() % 3 == 0) ? static_cast<uint8_t>(rng()) : 0;
        }
        char text[INET6_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET6, bytes, text, sizeof text), nullptr);
        uint8_t back[16];
        // The buffer is not initialised, so a failed parse has to end the test before the
        // comparison reads it.
        ASSERT_EQ(vex_inet_pton(VEX_AF_INET6, text, back), 1) << text;
        EXPECT_EQ(std::memcmp(back, bytes, 16), 0) << text;
    }
}

TEST(IpText, AtonStrict) {
    struct {
        const char* text;
        int result;
    } cases[] = {{"1.2.3.4", 1}, {"1.2.3.4x", 1}, {"01.2.3.4", 1}, {"255.255.255.255", 1},
                 {"255.255.255.255x", 0}, {"256.1.1.1", 0}, {"1.2.3", 0}, {"a.b.c.d", 0}};
    for (const auto& c : cases) {
        uint8_t out[4] = {};
        EXPECT_EQ(inet_aton4_strict(c.text, out), c.result) << c.text;
        // The output may be null, which turns the call into a pure check with the same result.
        EXPECT_EQ(inet_aton4_strict(c.text, nullptr), c.result) << c.text;
    }
    uint8_t out[4];
    inet_aton4_strict("10.20.30.40", out);
    EXPECT_EQ(std::memcmp(out, "\x0a\x14\x1e\x28", 4), 0);
}

// Expected texts and reverse names come from Python's ipaddress (tests/data/make_ip6_text.py).
TEST(IpText, Ip6TextAndReverseNameMatchPython) {
    std::ifstream in(vextest::FixturePath("ip6_text.txt"));
    ASSERT_TRUE(in);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string hex, text, reverse;
        fields >> hex >> text >> reverse;
        std::vector<uint8_t> bytes = FromHex(hex);
        ASSERT_EQ(bytes.size(), 16u);
        char buffer[64];
        // On success the function returns the caller's own buffer; this compares pointers, and the
        // next line compares the text.
        ASSERT_EQ(vex_inet_ntop(VEX_AF_INET6, bytes.data(), buffer, sizeof buffer), buffer) << hex;
        EXPECT_EQ(text, buffer);
        char* name = vex_ip6_reverse_name(bytes.data(), vex_default_allocator());
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(reverse, name);
        // An IPv6 reverse name has a fixed length: 32 hexadecimal digits each followed by a dot
        // make 64 characters, and "ip6.arpa" adds 8.
        EXPECT_EQ(std::strlen(name), 72u);
        // The name belongs to the caller and goes back to the allocator that was passed in.
        VEXFree(vex_default_allocator(), name);
        ++count;
    }
    // An empty or shortened fixture would let the loop pass without checking much, so a minimum
    // number of lines is required.
    EXPECT_GT(count, 300);
}

TEST(IpText, NtopBufferLimits) {
    const uint8_t v4[4] = {192, 168, 100, 200};
    char buffer[64];
    // The text has 15 characters, so 16 bytes with the terminator is the exact fit and 15 is
    // refused with a null result.
    EXPECT_EQ(vex_inet_ntop(VEX_AF_INET, v4, buffer, 16), buffer);
    EXPECT_STREQ(buffer, "192.168.100.200");
    EXPECT_EQ(vex_inet_ntop(VEX_AF_INET, v4, buffer, 15), nullptr);
    EXPECT_EQ(vex_inet_ntop(3, v4, buffer, sizeof buffer), nullptr);

    uint8_t v6[16] = {};
    v6[15] = 1;  // "::1" needs 4 bytes with its terminator
    EXPECT_EQ(vex_inet_ntop(VEX_AF_INET6, v6, buffer, 4), buffer);
    EXPECT_STREQ(buffer, "::1");
    EXPECT_EQ(vex_inet_ntop(VEX_AF_INET6, v6, buffer, 3), nullptr);

    // ip4_to_text is judged by the buffer alone: the untouched 'x' shows that a size of 15 makes
    // it write nothing at the start, not a cut-off text.
    std::memset(buffer, 'x', sizeof buffer);
    ip4_to_text(ip4_load_raw(reinterpret_cast<const VEXIPAddress*>(v4)), buffer, 15);
    EXPECT_EQ(buffer[0], 'x');
    ip4_to_text(ip4_load_raw(reinterpret_cast<const VEXIPAddress*>(v4)), buffer, 16);
    EXPECT_STREQ(buffer, "192.168.100.200");
}

TEST(IpText, FormattedAndIp4ReverseName) {
    const uint8_t v4[4] = {1, 2, 3, 4};
    EXPECT_EQ(FormatIPv4Address(v4), "IPv4 1.2.3.4");
    uint8_t v6[16] = {};
    v6[0] = 32;
    v6[15] = 255;
    // This formatter prints the 16 bytes as decimal numbers joined by dots, not as hexadecimal
    // groups. The values 32 and 255 at the two ends show the order.
    EXPECT_EQ(FormatIPv6Address(v6), "IPv6 32.0.0.0.0.0.0.0.0.0.0.0.0.0.0.255");
    char* name = vex_ip4_reverse_name(v4, vex_default_allocator());
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "4.3.2.1.in-addr.arpa");
    VEXFree(vex_default_allocator(), name);
    const uint8_t widest[4] = {255, 255, 255, 255};
    name = vex_ip4_reverse_name(widest, vex_default_allocator());
    EXPECT_STREQ(name, "255.255.255.255.in-addr.arpa");  // 28 characters: the 29-byte buffer is enough
    VEXFree(vex_default_allocator(), name);
}

// A length of 0 means the text is measured up to its terminator; any other length limits the check
// to that many characters. Labels may not be empty or have a hyphen at either end, a dot at the
// end is refused, and so are underscores and blanks. The short rows mark a minimum: "ab.c" fails
// and "abcde" passes.
TEST(IpText, HostNames) {
    struct {
        const char* text;
        size_t length;
        bool valid;
    } cases[] = {
        {"mail.example.com", 0, true}, {"-a.example", 0, false}, {"a..b.com", 0, false},
        {"a-.example", 0, false},      {"ab.c", 0, false},       {"abcde", 0, true},
        {"mail.example.com.", 0, false}, {"a_b.example", 0, false}, {"a-b.example", 0, true},
        {"x.-example", 0, false},      {".abcde", 0, false},     {"mail.example.com", 8, true},  // "mail.exa"
        {"mail.", 4, false},           {"a b.example", 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_host_name(c.text, c.length), c.valid) << c.text;
    }
    EXPECT_FALSE(is_valid_host_name(nullptr, 0));
    // Four labels of 63 characters and three dots make 4 * 63 + 3 = 255.
    const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                                "." + std::string(63, 'd');
    EXPECT_TRUE(is_valid_host_name(longest.c_str(), 0));  // 255 characters
    // One more letter breaks two limits at once: the last label grows to 64 characters and the
    // name to 256.
    EXPECT_FALSE(is_valid_host_name((longest + "e").c_str(), 0));
}

}  // namespace
