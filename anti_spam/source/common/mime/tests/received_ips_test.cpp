/*
 * Feeds small generated mails to the parser and checks which public sender addresses are collected
 * from their Received fields, and in what order. The ranking cases go through one helper that
 * builds the mail, collects the records and turns them back into text, so the expected lists read
 * as plain addresses. The second test calls the address classifiers directly, then runs the
 * per-family and route collectors over one mixed mail.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "mime_parser.h"
#include "received_ips.h"
#include "testing/engine/counting_allocator.h"

namespace {

// An IPv4 record holds its address as a 32-bit number in host order, so it needs htonl before
// inet_ntop; an IPv6 record already holds network-order bytes. The memcpy avoids reading the byte
// array through a uint32_t pointer.
std::string Text(const ReceivedIPRecord& r) {
    char buffer[64];
    if (r.ipv6) return inet_ntop(AF_INET6, r.address, buffer, sizeof buffer);
    uint32_t v4;
    std::memcpy(&v4, r.address, 4);
    const uint32_t net = htonl(v4);
    return inet_ntop(AF_INET, &net, buffer, sizeof buffer);
}

std::vector<std::string> SenderAddresses(const std::vector<std::string>& froms, size_t capacity = 100) {
    std::string m;
    for (const std::string& from : froms) m += "Received: from " + from + " by mx.example.com; date\r\n";
    m += "\r\nbody";
    vextest::CountingAllocator alloc;
    MimeParser parser(alloc);
    parser.Put(m.data(), m.size(), true);
    std::vector<ReceivedIPRecord> records(capacity);
    // The vector has its full capacity beforehand because the call writes through a raw pointer;
    // the returned count then cuts off the unused records.
    records.resize(GetReceivedIPs(parser, records.data(), capacity));
    std::vector<std::string> out;
    for (const ReceivedIPRecord& r : records) out.push_back(Text(r));
    return out;
}

using V = std::vector<std::string>;

// The expected lists are in output order, best rank first, so a right set in the wrong order fails
// too.
TEST(ReceivedIPs, RankedPublicSenderAddresses) {
    struct Case {
        const char* name;
        V froms;
        V expected;
    } cases[] = {
        {"neighbours in one /24: the earlier gets rank 0", {"a.example ([198.51.100.7])", "b.example ([198.51.100.9])"},
         {"198.51.100.9", "198.51.100.7"}},
        {"the same address twice is listed once, with its better rank",
         {"[203.0.113.5]", "b.example ([192.0.2.44])", "c.example ([203.0.113.5])", "d.example ([198.51.100.1])"},
         {"192.0.2.44", "203.0.113.5", "198.51.100.1"}},
        {"literals outrank names, later fields rank lower",
         {"a.example (h.example 203.0.113.1)", "b.example ([192.0.2.200])"}, {"192.0.2.200", "203.0.113.1"}},
        {"a domain literal earns no bonus", {"[192.0.2.7]", "x.example (y.example 203.0.113.9)"},
         {"192.0.2.7", "203.0.113.9"}},
        {"private and loopback addresses are skipped",
         {"localhost (127.0.0.1)", "a.example ([10.1.2.3])", "b.example ([172.20.0.1])", "c.example ([192.168.1.1])"}, {}},
        {"IPv6 literals", {"a.example ([2001:db8::1])", "b.example ([2001:db8::])", "c.example ([IPv6:2001:db8::5])"},
         {"2001:db8::1"}},
        {"fe80::1 is reserved, febf:1::1 is not", {"a.example ([fe80::1])", "b.example ([febf:1::1])"}, {"febf:1::1"}},
    };
    for (const Case& c : cases) EXPECT_EQ(SenderAddresses(c.froms), c.expected) << c.name;

    V many;
    for (int i = 0; i < 65; ++i) many.push_back("h.example ([203.0." + std::to_string(i) + ".1])");
    EXPECT_EQ(SenderAddresses(many).size(), 64u);
    EXPECT_EQ(SenderAddresses(many, 3).size(), 3u);
}

TEST(ReceivedIPs, AddressClassesAndFamilyVariants) {
    uint8_t v6[16];
    // ff02:: and feff:: are expected to be reserved while ff02::1 and feff::1 are not, so in these
    // pairs the zero tail decides and not the prefix.
    const std::pair<const char*, bool> six[] = {{"::", true}, {"::1", true}, {"2001:db8::", true}, {"fc00::", true},
                                                {"ff02::", true}, {"ff02::1", false}, {"fec0::", true}, {"feff::", true},
                                                {"feff::1", false}, {"fe80::", true}, {"2a00::1", false}};
    for (const auto& [text, reserved] : six) {
        ASSERT_EQ(inet_pton(AF_INET6, text, v6), 1);
        EXPECT_EQ(IsPrivateIPv6(v6), reserved) << text;
    }
    // Starts nonzero so that the zero expected below proves that a failed parse clears the output.
    uint32_t v4 = 1;
    EXPECT_FALSE(ParsePublicIPv4("not an address", &v4));
    EXPECT_EQ(v4, 0u);
    EXPECT_TRUE(ParsePublicIPv4("172.32.0.1", &v4));
    EXPECT_EQ(v4, 0xAC200001u);
    EXPECT_FALSE(ParsePublicIPv4("172.31.255.255", &v4));
    EXPECT_FALSE(ParsePublicIPv4("255.255.255.255", &v4));
    EXPECT_TRUE(IsLoopbackIPv4(0x7F000002u));
    int32_t ipv6 = -1;
    uint8_t any[16];
    EXPECT_TRUE(ParsePublicIP("2a00::2", any, &ipv6));
    EXPECT_EQ(ipv6, 1);
    EXPECT_FALSE(IsPrivateIP(any, ipv6));

    const std::string m =
        "Received: from a ([198.51.100.1]) by b; d\nReceived: from a ([2a00::1]) by b; d\n"
        "Received: from a ([198.51.100.2]) by b; d\nReceived: from a ([203.0.113.1]) by b; d\n\n";
    vextest::CountingAllocator alloc;
    MimeParser parser(alloc);
    parser.Put(m.data(), m.size(), true);
    uint32_t v4s[8];
    ASSERT_EQ(GetReceivedIPv4s(parser, v4s, 8), 3u);
    // Collected without the IPv6 field between them, the two 198.51.100 hops are neighbours.
    EXPECT_EQ(v4s[0], 0xC6336402u);
    EXPECT_EQ(v4s[1], 0xCB007101u);
    EXPECT_EQ(v4s[2], 0xC6336401u);
    uint8_t v6s[4][16];
    ASSERT_EQ(GetReceivedIPv6s(parser, v6s, 4), 1u);
    EXPECT_EQ(v6s[0][0], 0x2a);

    // The route: the known address, then each field's address unless it shares the previous one's network.
    const VEXIPAddress known{198, 51, 100, 77, 0};
    uint32_t route[8];
    ASSERT_EQ(GetRouteIPv4s(&known, parser, route, 8, 0), 2u);
    EXPECT_EQ(route[0], 0xC633644Du);
    EXPECT_EQ(route[1], 0xCB007101u);
    const VEXIPAddress private_known{10, 0, 0, 1, 0};
    // A private known address does not enter the route; with 3 as the last argument the only entry
    // is the address of the fourth field.
    ASSERT_EQ(GetRouteIPv4s(&private_known, parser, route, 8, 3), 1u);
    EXPECT_EQ(route[0], 0xCB007101u);
}

}  // namespace
