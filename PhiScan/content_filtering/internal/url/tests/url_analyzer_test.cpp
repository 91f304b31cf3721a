/*
 * Drives the URL analyser from the parse of a link to its verdict, using small tables and one
 * packed container. Grammar tests compare ParseUrl's ranges and flags with the parts Analyze fills
 * for the same link. Verdict tests keep three outcomes apart: listed, matched by a pattern, and
 * neither. The last test shares one analyser among threads without locking and compares their
 * answers with a serial run, so Analyze must not let one link influence another.
 */
#include "internal/url/url_analyzer.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "ap/packed_file.h"
#include "internal/url/parsed_url.h"
#include "memory_file.h"
#include "url_fixtures.h"

namespace {

using urltest::Analyze;

std::shared_ptr<ap::UrlAnalyzer> ExampleAnalyzer() {
    return ap::CreateUrlAnalyzer(*urltest::Entries(urltest::kExampleTlds, urltest::kExamplePats));
}

TEST(UrlGrammar, PiecesOfLinks) {
    const auto analyzer = ExampleAnalyzer();
    // Flags are sums of ParsedUrlFlag bits: 0x0D is separator, user info and port; 0x19 is
    // separator, port and a port that is not all digits. "ab.cd/x" yields the scheme "ab" with no
    // flag, so a scheme range alone does not prove a separator. An unclosed "[" becomes the whole
    // host and leaves ":1" as the port. "#" ends neither path nor query, so "/a#b?c" splits at the
    // question mark.
    const struct {
        const char* link;
        const char* scheme;
        uint32_t flags;
        uint32_t slashes;
        const char* host;
        const char* port;
        const char* path;
        const char* query;
    } cases[] = {
        {"http://u@h:8080/a/b?x=1#f", "http", 0x0D, 2, "h", "8080", "/a/b", "x=1#f"},
        {"ab.cd/x", "ab", 0x00, 0, "ab.cd", "", "/x", ""},
        {"http://h/a#b?c", "http", 0x01, 2, "h", "", "/a#b", "c"},
        {"http://[::1]:80/", "http", 0x09, 2, "[::1]", "80", "/", ""},
        {"http://[::1/", "http", 0x19, 2, "[", ":1", "/", ""},
        {"http://h:8o/", "http", 0x19, 2, "h", "8o", "/", ""},
        {"svn+ssh://h/", "svn+ssh", 0x03, 2, "h", "", "/", ""},
        {":x", "", 0x01, 0, "x", "", "", ""},
        {"", "", 0x00, 0, "", "", "", ""},
    };
    for (const auto& c : cases) {
        const ap::url::ParsedUrl parsed = ap::url::ParseUrl(c.link);
        EXPECT_EQ(parsed.scheme.view(), c.scheme) << c.link;
        EXPECT_EQ(parsed.flags, c.flags) << c.link;
        EXPECT_EQ(parsed.slashCount, c.slashes) << c.link;
        EXPECT_EQ(parsed.port.view(), c.port) << c.link;
        const ap::UrlParts parts = Analyze(*analyzer, c.link);
        EXPECT_EQ(parts.scheme, c.scheme) << c.link;
        EXPECT_EQ(parts.host, c.host) << c.link;
        EXPECT_EQ(parts.path, c.path) << c.link;
        EXPECT_EQ(parts.query, c.query) << c.link;
    }
    EXPECT_EQ(Analyze(*analyzer, "").hostMix, -1.0f);
}

TEST(UrlGrammar, Ipv4Hosts) {
    // The last part fills all the bytes left: after two parts it may reach 65535, after one
    // 16777215, alone 4294967295, so 1.2.65536 and 4294967296 are refused. 3232235521 is 192 *
    // 2^24 + 168 * 2^16 + 1, or 192.168.0.1. A leading 0 means octal: 0250 is 168, and 08 is no
    // number.
    const struct {
        const char* host;
        uint32_t flags;  // of 0x20 and 0x40
    } cases[] = {
        // A lone "0" is an octal component, so 192.168.0.1 is written in an unusual form too.
        {"192.168.1.1", 0x20}, {"192.168.0.1", 0x60}, {"0xC0.0250.1.1", 0x60}, {"10.0.0.1", 0x60}, {"3232235521", 0x60},
        {"1.2.65535", 0x60},   {"1.16777215", 0x60},    {"0", 0x60},        {"256.1.1.1", 0},
        {"1.2.3.4.5", 0},      {"1.2.3.4.", 0},         {"1.2.65536", 0},   {"0X1F.1.1.1", 0},
        {"4294967296", 0},     {"08.1.1.1", 0},         {"1..2", 0},        {"", 0},
    };
    const auto analyzer = ExampleAnalyzer();
    for (const auto& c : cases) {
        const std::string link = std::string("http://") + c.host + "/";
        ap::url::ParsedUrl parsed = ap::url::ParseUrl(link);
        ap::url::CheckIpv4Host(parsed);
        EXPECT_EQ(parsed.flags & 0x60, c.flags) << c.host;
        EXPECT_EQ(Analyze(*analyzer, link).ipHost, c.flags ? 1 : 0) << c.host;
    }
}

TEST(UrlAnalyzer, Verdicts) {
    const auto analyzer = ExampleAnalyzer();
    const ap::UrlParts white = Analyze(*analyzer, "http://login.brandx.xq/");
    EXPECT_EQ(white.whiteListed, 1);
    EXPECT_EQ(white.whiteId, 5);
    EXPECT_EQ(white.patternMatched, 0);

    // Brand and suffix are as before, but here they are only labels in front of other.qq, so the
    // id comes back in patternIds.
    const ap::UrlParts matched = Analyze(*analyzer, "http://brandx.xq.other.qq/");
    EXPECT_EQ(matched.whiteListed, 0);
    EXPECT_EQ(matched.patternMatched, 1);
    EXPECT_NEAR(matched.rating, 1.15, 1e-6);
    EXPECT_EQ(matched.patternIds, (std::set<int64_t>{5}));

    EXPECT_EQ(Analyze(*analyzer, "http://brandx-login.qq/").patternMatched, 0);

    // A lone score of 0.5: neither verdict, but everything else is filled.
    const auto weak = ap::CreateUrlAnalyzer(*urltest::Entries("xq\n", "brand:9:zz:08000000\n"));
    const ap::UrlParts parts = Analyze(*weak, "http://brand1.2.3.4/p.png");
    EXPECT_EQ(parts.whiteListed, 0);
    EXPECT_EQ(parts.patternMatched, 0);
    EXPECT_TRUE(parts.patternIds.empty());
    EXPECT_EQ(parts.rating, 0.0f);
    EXPECT_EQ(parts.imageLink, 1);
    EXPECT_EQ(parts.hostMix, 1.0f);
    EXPECT_EQ(parts.host, "brand1.2.3.4");
    EXPECT_EQ(parts.path, "/p.png");
}

TEST(UrlAnalyzer, LoadsFromAPackedContainer) {
    const std::string container = aptest::Pack({{"cfg.txt", ""},
                                                {"tlds_v5", urltest::PublicSuffixTlds()},
                                                {"pats_v5", "paypal:11:com\nbankx:12:co.uk\n"}});
    const auto files = ap::PackedFile::Open(std::make_shared<aptest::MemoryFile>(container));
    const auto analyzer = ap::CreateUrlAnalyzer(*files);
    EXPECT_EQ(Analyze(*analyzer, "https://www.paypal.com/signin").whiteId, 0x11) << "ids are hexadecimal";
    EXPECT_EQ(Analyze(*analyzer, "https://bankx.co.uk/").whiteId, 0x12);
    const ap::UrlParts lookalike = Analyze(*analyzer, "http://paypal.com.secure-login.ru/");
    EXPECT_EQ(lookalike.patternMatched, 1);
    EXPECT_EQ(lookalike.patternIds, (std::set<int64_t>{0x11}));

    // The message counts lines from 1 and columns from 0: the space after "com" is at 3.
    const std::string broken = aptest::Pack({{"tlds_v5", "com \n"}, {"pats_v5", ""}});
    EXPECT_EQ(urltest::Failure([&] {
                  ap::CreateUrlAnalyzer(*ap::PackedFile::Open(std::make_shared<aptest::MemoryFile>(broken)));
              }),
              "Error parsing tlds_v5 on line 1 at 3 ' '");
}

TEST(UrlAnalyzer, OneAnalyzerServesManyThreads) {
    const auto analyzer = ExampleAnalyzer();
    std::mt19937 rng(3);
    const char* pieces[] = {"http://", "brandx", ".", "xq", "qq", "/", "login", "-", "1", "%41", "?", "@", ":80"};
    std::vector<std::string> links(10000);
    for (std::string& link : links)
        for (int n = static_cast<int>(rng() % 8); n >= 0; --n) link += pieces[rng() % std::size(pieces)];
    const auto digest = [&](size_t from, size_t step) {
        std::vector<std::string> out;
        for (size_t i = from; i < links.size(); i += step) {
            const ap::UrlParts p = Analyze(*analyzer, links[i]);
            out.push_back(std::to_string(p.whiteListed) + std::to_string(p.patternMatched) +
                          std::to_string(p.rating) + std::to_string(p.hostMix) + p.host + p.path);
        }
        return out;
    };
    // The serial answers are the reference, so they are computed before any thread starts.
    const std::vector<std::string> alone = digest(0, 1);
    std::vector<std::vector<std::string>> shared(8);
    std::vector<std::thread> threads;
    // Each thread writes only shared[t], and the outer vector already has its full size, so no
    // lock is needed. t is captured by value because the loop goes on changing it.
    for (size_t t = 0; t < 8; ++t) threads.emplace_back([&, t] { shared[t] = digest(t, 8); });
    for (std::thread& t : threads) t.join();
    // Thread t took links t, t + 8, t + 16 and so on, so its result k belongs to link t + 8k:
    // result 2 of thread 3 is link 19.
    for (size_t t = 0; t < 8; ++t)
        for (size_t k = 0; k < shared[t].size(); ++k) ASSERT_EQ(shared[t][k], alone[t + 8 * k]);
}

}  // namespace
