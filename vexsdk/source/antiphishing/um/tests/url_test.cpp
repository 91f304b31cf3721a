/*
 * Checks the URL splitter, the normaliser, the IPv4 literal test, the key candidates and the MD5
 * key against fixed tables. The table inputs pass through the same steps as in a check: ParseUrl
 * marks ranges in the input, BuildNormalizedUrl turns them into text plus offsets, and
 * ForEachKeyCandidate cuts pieces from that text. Expected offsets count bytes of the normalised
 * text, where an escaped byte takes six.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/urlmasks/ufdb.h"
#include "um/url.h"

namespace {

// The ranges in parsed point into url, so both must live until the text is built; the result owns
// its text and can be returned.
um::NormalizedUrl Normalized(const std::string& url, bool stopAtQuery) {
    const um::ParsedURL parsed = um::ParseUrl(url);
    um::NormalizedUrl out;
    um::BuildNormalizedUrl(parsed, stopAtQuery, out);
    return out;
}

std::vector<std::string> Candidates(const um::NormalizedUrl& url) {
    std::vector<std::string> out;
    um::ForEachKeyCandidate(url, [&out](std::string_view c) {
        out.emplace_back(c);
        // Returning false means "not found", which makes the walk go through the full list instead
        // of ending at the first candidate.
        return false;
    });
    return out;
}

TEST(UrlNormalization, Table) {
    struct Case {
        std::string url;
        bool stopAtQuery;
        std::string text;
        uint32_t www, host, length, pathStart;
    };
    // In the first row the host loses its final dot and takes 12 bytes, /a/b/c/ adds 7 and ?q=1
    // adds 4, giving 23. Without the query 19 bytes remain, and length is 18 because it leaves out
    // the last slash.
    const std::vector<Case> cases = {
        {"S://WWW.HOST.LAN./a/B%2fc/?q=1#f", false, "www.host.lan/a/b/c/?q=1", 4, 12, 23, 13},
        {"S://WWW.HOST.LAN./a/B%2fc/?q=1#f", true, "www.host.lan/a/b/c/", 4, 12, 18, 13},
        {"s://h//", false, "h/", 0, 1, 1, 1},
        {"a.b", false, "a.b", 0, 3, 3, 3},
        {"u:pw@H:8080/p", false, "h/p", 0, 1, 3, 2},
        {"s://[::1]:80/", false, "%u005b::1%u005d/", 0, 15, 15, 15},
        {"s://www./", false, "www/", 0, 3, 3, 3},
        {"s://www%2e/", false, "www./", 4, 4, 4, 4},
        {"wwwx.y", false, "wwwx.y", 0, 6, 6, 6},
        {"h/%zz", false, "h/%zz", 0, 1, 5, 2},
        {"h/%4", false, "h/%4", 0, 1, 4, 2},
        {"h/%41", false, "h/a", 0, 1, 3, 2},
        {"h/%2541", false, "h/%41", 0, 1, 5, 2},
        {"h/a#b?c", false, "h/a", 0, 1, 3, 2},
        {"h/a#b?c", true, "h/a", 0, 1, 3, 2},
        {"h/a?b#c", false, "h/a?b", 0, 1, 5, 2},
        {"h/a?b#c", true, "h/a", 0, 1, 3, 2},
        {"h/a%23b", false, "h/a%u0023b", 0, 1, 10, 2},
        {"h/a%3Fb", true, "h/a?b", 0, 1, 5, 2},
        {"h/a b", false, "h/a%u0020b", 0, 1, 10, 2},
        {"h/\xE9", false, "h/%u00e9", 0, 1, 8, 2},
        {"h/%C9", false, "h/%u00c9", 0, 1, 8, 2},
    };
    for (const auto& c : cases) {
        const auto n = Normalized(c.url, c.stopAtQuery);
        EXPECT_EQ(n.text, c.text) << c.url;
        EXPECT_EQ(n.wwwLength, c.www) << c.url;
        EXPECT_EQ(n.hostLength, c.host) << c.url;
        EXPECT_EQ(n.length, c.length) << c.url;
        EXPECT_EQ(n.pathStart, c.pathStart) << c.url;
    }
    EXPECT_TRUE(Candidates(Normalized("s://www%2e/", false)).empty());
}

TEST(UrlParse, Components) {
    struct Case {
        std::string url;
        std::string scheme, userInfo, host, port, rest;
        uint32_t properties;  // without the IP bit
    };
    const std::vector<Case> cases = {
        {"u:pw@H:8080/p", "u", "pw", "H", "8080", "/p", 1 | 4 | 8},
        {"localhost:8080/x", "localhost", "", "8080", "", "/x", 1},
        {"pw@H/p", "", "pw", "H", "", "/p", 4},
        {"www.x.y:80", "", "", "www.x.y", "80", "", 8},
        {"a+b://h:8a", "a+b", "", "h", "8a", "", 1 | 2 | 8 | 16},
        {"s://[::1]:80/", "s", "", "[::1]", "80", "/", 1 | 8},
        {"s://[a/b", "s", "", "[a", "", "/b", 1},
        {"", "", "", "", "", "", 0},
    };
    for (const auto& c : cases) {
        const um::ParsedURL p = um::ParseUrl(c.url);
        EXPECT_EQ(p.scheme.view(), c.scheme) << c.url;
        EXPECT_EQ(p.userInfo.view(), c.userInfo) << c.url;
        EXPECT_EQ(p.host.view(), c.host) << c.url;
        EXPECT_EQ(p.port.view(), c.port) << c.url;
        EXPECT_EQ(p.rest.view(), c.rest) << c.url;
        // The host 8080 also reads as a one-part address, so the IP bit has to be masked out for
        // that row.
        EXPECT_EQ(p.properties & ~um::kUrlIpLiteral, c.properties) << c.url;
    }
}

TEST(UrlParse, IpLiterals) {
    for (const char* host : {"1.2.3.4", "0x7f.1", "017.0.0.1", "0x7f.0.0.1", "4294967295", "0", "1.16777215",
                             "1.2.65535", "0xFFffFFff"}) {
        EXPECT_TRUE(um::ParseUrl(std::string("s://") + host + "/x").properties & um::kUrlIpLiteral) << host;
    }
    for (const char* host : {"1.2.3.4.", "256.1.1.1", "1.2.3.4.5", "0X7f.0.0.1", "[::1]", "4294967296", "08",
                             "1.16777216", "1.2.65536", "0x", "", "a.b", "1..2", "99999999999999999999"}) {
        EXPECT_FALSE(um::ParseUrl(std::string("s://") + host + "/x").properties & um::kUrlIpLiteral) << host;
    }
}

TEST(UrlKeyCandidates, OrderAndAbsence) {
    um::NormalizedUrl t;
    t.text = "a.b.c.d/e/f?g/h";
    um::FinishNormalizedUrl(t, 7);
    EXPECT_EQ(Candidates(t), (std::vector<std::string>{"a.b.c.d/e/f?g/h", "a.b.c.d/e", "a.b.c.d", "c.d"}));
    EXPECT_EQ(Candidates(Normalized("a.b/x", false)), (std::vector<std::string>{"a.b/x", "a.b"}));
    EXPECT_EQ(Candidates(Normalized("c.d", false)), (std::vector<std::string>{"c.d"}));
    EXPECT_EQ(Candidates(Normalized("www.a.b/x/y/z/", false)),
              (std::vector<std::string>{"a.b/x/y/z", "a.b/x/y", "a.b"}));
    // The scan for a second dot stops before the first byte of the host, so a leading dot does not
    // yield a.b.
    EXPECT_EQ(Candidates(Normalized(".a.b", false)), (std::vector<std::string>{".a.b"}));
}

TEST(UrlKey, FoldsAsThePythonWriter) {
    EXPECT_EQ(um::UrlKey("a.b.c.d/e"), 0x88ae6e6b14952418u);
    // One state serves all the texts, which also shows that nothing carries over from one key to
    // the next.
    um::UrlKeyState state;
    for (const std::string text : {"", "a.b", "www.host.lan/a/b/c/?q=1", "x%u0020y", "c.d"}) {
        EXPECT_EQ(state.Key(text), vextest::urlmasks::Fold(text)) << text;
    }
}

}  // namespace
