#include "internal/url/url_host.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "pack.h"

namespace {

TEST(UrlHost, HostOfUrls) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://user:pass@Host.Example:8080/path", "Host.Example"},
        {"user@host:25", "host"},
        {"host", "host"},
        {"host/path?x=http://other/", "host"},
        {"http://host", "host"},
        {"/relative/path", ""},
        {"a/b://c/d", "a"},
    };
    for (const auto& [url, host] : cases) EXPECT_EQ(ap::UrlHost(url), host) << url;
    EXPECT_EQ(ap::StripUserPort("u@[::1]:80"), "[") << "cut inside the brackets";
    EXPECT_EQ(ap::StripUserPort("a@b@c:1:2"), "b@c");
}

TEST(UrlHost, HostLikeTextsAndWebSchemes) {
    const std::pair<const char*, bool> hosts[] = {
        {"example.com/x", true}, {"a-b.c:80", true}, {"...", false},   {"../x", false}, {"a_b.com", false},
        {"localhost", false},    {"", false},        {"/a.b", false},  {":a.b", false}, {"1.2.3.4", true},
    };
    for (const auto& [text, like] : hosts) EXPECT_EQ(ap::IsHostLike(text), like) << text;

    const std::pair<const wchar_t*, bool> schemes[] = {
        {L"http://", true},    {L"HtTpS://x", true}, {L"FTP://x", true}, {L"ftps://x", true},
        {L"http:/x", false},   {L"ftp:/", false},    {L"ftpx://a", false}, {L"mailto:x@y", false},
        {L"https", false},     {L"httpss://x", false},
    };
    for (const auto& [text, web] : schemes) EXPECT_EQ(ap::HasWebScheme(text), web) << text;
}

TEST(UrlHost, Addresses) {
    EXPECT_EQ(ap::ParseIpv4("127.0.0.1"), 0x0100007Fu);
    EXPECT_EQ(ap::ParseIpv4("255.255.255.255"), 0u);
    EXPECT_EQ(ap::ParseIpv4("garbage"), 0u);
    EXPECT_FALSE(ap::IsLocalIp(ap::ParseIpv4("garbage")));

    // Python's ipaddress decides the same addresses.
    std::mt19937 rng(11);
    std::vector<std::string> addresses = {"127.0.0.2", "172.32.0.1", "0.0.0.0", "127.0.0.1", "172.31.255.255"};
    for (int i = 0; i < 10000; ++i) {
        const uint32_t v = rng();
        // Biased towards the private networks, so both answers occur often.
        const uint32_t first = (i % 4 == 0) ? 10 : (i % 4 == 1) ? 172 : (i % 4 == 2) ? 192 : (v >> 24);
        const uint32_t second = (i % 8 == 2) ? 168 : ((v >> 16) & 0xFF);
        addresses.push_back(std::to_string(first) + "." + std::to_string(second) + "." +
                            std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF));
    }
    vextest::TempDir dir;
    std::string list;
    for (const auto& a : addresses) list += a + "\n";
    const auto file = dir.Write("addresses", list);
    const std::string verdicts = aptest::CommandOutput(
        "python3 -c \"import ipaddress,sys\n"
        "nets=[ipaddress.ip_network(n) for n in ('10.0.0.0/8','172.16.0.0/12','192.168.0.0/16')]\n"
        "for line in open(sys.argv[1]):\n"
        " a=ipaddress.ip_address(line.strip())\n"
        " print(1 if any(a in n for n in nets) or a==ipaddress.ip_address('127.0.0.1') else 0)\" '" +
        file.string() + "'");
    std::istringstream answers(verdicts);
    size_t local = 0;
    for (const auto& a : addresses) {
        int expected = -1;
        answers >> expected;
        ASSERT_EQ(ap::IsLocalIp(ap::ParseIpv4(a)), expected == 1) << a;
        local += expected == 1;
    }
    EXPECT_GT(local, 1000u);
    EXPECT_LT(local, addresses.size() - 1000);
}

}  // namespace
