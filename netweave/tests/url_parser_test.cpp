// The module's URL parser over UTF-16 text: the rule table, and random texts over the URL
// alphabet written by url_texts.py.

#include "http_client/url_parser.h"

#include <gtest/gtest.h>

#include <codecvt>
#include <fstream>
#include <locale>
#include <set>
#include <string>
#include <vector>

namespace netweave {
namespace {

using oxa::network::UrlRange;
using oxa::network::UrlSyntaxError;
namespace msg = oxa::network::url_messages;

// Each UTF-16 unit is cut to its low byte, so the text comes out right for ASCII input alone,
// which the table rows are.
std::string Narrow(const UrlRange<char16_t>& r) {
    std::string out;
    for (const char16_t* p = r.first; p != r.last; ++p) out += static_cast<char>(*p);
    return out;
}

// The components found, as "name=value" words, then the flags set.
std::string Describe(const UrlComponents& c) {
    std::string out;
    auto add = [&](const char* name, const UrlRange<char16_t>& r) {
        // An empty range adds no word, so a row's expected text lists just the parts found. The
        // space goes in once some text is there, which keeps the first word flush.
        if (!r.empty()) out += std::string(out.empty() ? "" : " ") + name + "=" + Narrow(r);
    };
    auto flag = [&](const char* name, bool on) {
        if (on) out += std::string(out.empty() ? "" : " ") + name;
    };
    add("scheme", c.scheme);
    add("user", c.userName);
    add("password", c.password);
    add("host", c.host);
    add("port", c.port);
    add("path", c.path);
    add("query", c.query);
    add("fragment", c.fragment);
    flag("emptyUserName", c.emptyUserName);
    flag("emptyPassword", c.emptyPassword);
    flag("emptyQuery", c.emptyQuery);
    flag("emptyFragment", c.emptyFragment);
    return out;
}

// The result is either the text Describe builds or "error: " followed by the exact message of the
// rule that failed.
struct Row {
    const char* url;
    const char* result;
};

class UrlParserTable : public ::testing::TestWithParam<Row> {};

TEST_P(UrlParserTable, SplitsTheUrlOrNamesTheFirstBrokenRule) {
    const std::string narrow = GetParam().url;
    // Widens char by char, which is a correct conversion for ASCII rows only. The parsed ranges
    // are pointers into this string, so it has to live until Describe has run.
    const std::u16string url(narrow.begin(), narrow.end());
    UrlComponents c;
    std::string result;
    try {
        UrlParser::Parse(url.data(), url.data() + url.size(), c);
        result = Describe(c);
    } catch (const UrlSyntaxError& e) {
        result = std::string("error: ") + e.what();
    }
    EXPECT_EQ(result, GetParam().result);
}

// Neighbouring rows show where readings part: "host:8080/index" is a host with a port,
// "localhost:abc/x" a scheme with a path, and "1host:abc" a host again, its port text kept though
// it is no number. In "a@b@c" the later piece replaces the user name, giving "b"; in "u:pw@@h" the
// later piece is empty, which leaves the password without a user.
INSTANTIATE_TEST_SUITE_P(
    Rules, UrlParserTable,
    ::testing::Values(
        Row{"s://u:pw@h:8080/a/b?x=1#top", "scheme=s user=u password=pw host=h port=8080 path=a/b query=x=1 fragment=top"},
        Row{"MAILTO:someone", "scheme=MAILTO path=someone"}, Row{"mailto:", "scheme=mailto"},
        Row{"host:8080/index", "host=host port=8080 path=index"}, Row{"host:8080", "host=host port=8080"},
        Row{"localhost:abc/x", "scheme=localhost path=abc/x"}, Row{"host:80?x", "scheme=host path=80 query=x"},
        Row{"1host:abc", "host=1host port=abc"}, Row{"news:comp.lang", "scheme=news path=comp.lang"},
        Row{"/path", "path=path"}, Row{"//host/x", "path=/host/x"},
        Row{"[::1]:8080/x", "host=::1 port=8080 path=x"},
        Row{"[::1", "error: Host name is specified the IPv6 address, which is not closed by ']'"},
        Row{"s://", "error: No authority information or path present after URL scheme"},
        Row{"", "error: No authority information or path present after URL scheme"},
        Row{"host:", "error: If URL without scheme contains a colon after host it must contain a port after colon"},
        Row{"s://h:/", "scheme=s host=h"},
        Row{"s://:80/", "error: URL string can not contain port without a host name or address"},
        Row{"s://u@/x", "error: URL string con not contain user information without a host name or address"},
        Row{"s://:pw@h/", "error: URL string can not contain password without a user name"},
        Row{"s://@h/", "scheme=s host=h emptyUserName"}, Row{"s://u:@h/", "scheme=s user=u host=h emptyPassword"},
        Row{"s://h/p?#f", "scheme=s host=h path=p fragment=f emptyQuery"},
        Row{"s://h/p#", "scheme=s host=h path=p emptyFragment"},
        Row{"s://h/p#f?q", "scheme=s host=h path=p fragment=f?q"}, Row{"a@b@c", "user=b host=c"},
        Row{"u:pw@@h", "error: URL string can not contain password without a user name"}));

TEST(UrlParserRandom, EveryTextFailsWithARuleOrGivesOrderedRangesInsideIt) {
    const std::set<std::string> messages = {msg::kNoAuthority,   msg::kPasswordWithoutUser, msg::kUserWithoutHost,
                                            msg::kUnclosedIpv6,  msg::kColonWithoutPort,    msg::kPortWithoutHost};
    std::ifstream in(VEX_TEST_BINARY_DIR "/url_texts.txt");
    ASSERT_TRUE(in) << "url_texts.txt was not written";
    // Without an error string, from_bytes throws on malformed UTF-8. That happens outside the try
    // block below, so a badly encoded line fails the test instead of passing as a syntax error.
    std::wstring_convert<std::codecvt_utf8_utf16<char16_t>, char16_t> utf16;
    std::string line;
    size_t texts = 0;
    size_t parsed = 0;
    while (std::getline(in, line)) {
        ++texts;
        const std::u16string url = utf16.from_bytes(line);
        const char16_t* first = url.data();
        const char16_t* last = first + url.size();
        // Made anew for each line, so that no range can still point into the previous text.
        UrlComponents c;
        try {
            UrlParser::Parse(first, last, c);
        } catch (const UrlSyntaxError& e) {
            // A refusal is fine as long as its message is one of the six known rules; the
            // components are not looked at afterwards.
            EXPECT_EQ(messages.count(e.what()), 1u) << line << ": " << e.what();
            continue;
        }
        ++parsed;
        // In text order, except that a later piece of user information may set the user name
        // again behind an earlier password: those two are only kept apart.
        const std::vector<std::vector<const UrlRange<char16_t>*>> order = {
            {&c.scheme}, {&c.userName, &c.password}, {&c.host}, {&c.port}, {&c.path}, {&c.query}, {&c.fragment}};
        // The furthest end of the steps checked so far; the next component may not start before
        // it.
        const char16_t* end = first;
        for (const auto& step : order) {
            // Kept apart from end so that user name and password are both measured against the
            // same start, whichever comes first. With the password at 2 to 4 and the user name at
            // 5 to 6, both pass against 0 and the host must then start at 6 or later.
            const char16_t* step_end = end;
            for (const UrlRange<char16_t>* r : step) {
                if (r->empty()) continue;
                ASSERT_TRUE(r->first >= end && r->first <= r->last && r->last <= last) << line;
                if (r->last > step_end) step_end = r->last;
            }
            if (!c.userName.empty() && !c.password.empty()) {
                ASSERT_TRUE(c.userName.last <= c.password.first || c.password.last <= c.userName.first) << line;
            }
            end = step_end;
        }
    }
    // Catches a text file that was cut short or written with another count.
    EXPECT_EQ(texts, 10000u);
    // Without this, a parser that refused every text would pass.
    EXPECT_GT(parsed, 0u);
}

}  // namespace
}  // namespace netweave
