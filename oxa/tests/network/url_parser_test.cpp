/*
 * Checks how a URL is cut into components by turning each parse into one line of text and
 * comparing it with a table. Parse() runs the parser and Describe() prints the ranges and flags it
 * filled in, while a syntax error becomes its message, so good and bad URLs share the same table.
 * A separate test reads UTF-16 directly from the ranges, because the text helpers take only 8-bit
 * components. The ranges point into the parsed string, which therefore has to outlive them.
 */
#include "oxa/network/url_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using oxa::network::UrlComponents;
using oxa::network::UrlParser;
using oxa::network::UrlRange;
using oxa::network::UrlSyntaxError;

// Copies the characters from first up to, not including, last; the source URL must still exist at
// this point.
std::string Text(const UrlRange<char>& r) {
    return std::string(r.first, r.last);
}

// The components that were found, as "name=value" words; flags as their names.
std::string Describe(const UrlComponents<char>& c) {
    std::string out;
    auto add = [&](const char* name, const UrlRange<char>& r) {
        if (!r.empty())
            out += std::string(out.empty() ? "" : " ") + name + "=" + Text(r);
    };
    auto flag = [&](const char* name, bool on) {
        if (on)
            out += std::string(out.empty() ? "" : " ") + name;
    };
    // The order of these calls is the order of words in the expected results, so moving one
    // changes the text of the table's cases.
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

std::string Parse(const std::string& url) {
    UrlComponents<char> c;
    // Only the syntax error is turned into text; another exception type leaves the function and
    // fails the test.
    try {
        UrlParser<char>::Parse(url.data(), url.data() + url.size(), c);
    } catch (const UrlSyntaxError& e) {
        return std::string("error: ") + e.what();
    }
    return Describe(c);
}

TEST(UrlParser, SplitsEveryFormAndNamesTheFirstBrokenRule) {
    // What follows the first colon decides many rows. "host:8080/index" gives a port, since digits
    // run up to the slash, while "localhost:abc/x" and "host:80?x" give a scheme and a path.
    // "1host:abc" stays a host with port "abc", as a scheme cannot begin with a digit.
    const struct {
        const char* url;
        const char* result;
    } cases[] = {
        {"s://u:pw@h:8080/a/b?x=1#top", "scheme=s user=u password=pw host=h port=8080 path=a/b query=x=1 fragment=top"},
        {"MAILTO:someone", "scheme=MAILTO path=someone"},
        {"mailto:", "scheme=mailto"},
        {"host:8080/index", "host=host port=8080 path=index"},
        {"host:8080", "host=host port=8080"},
        {"localhost:abc/x", "scheme=localhost path=abc/x"},
        {"host:80?x", "scheme=host path=80 query=x"},
        {"1host:abc", "host=1host port=abc"},
        {"news:comp.lang", "scheme=news path=comp.lang"},
        {"/path", "path=path"},
        {"//host/x", "path=/host/x"},
        {"[::1]:8080/x", "host=::1 port=8080 path=x"},
        {"[::1", "error: Host name is specified the IPv6 address, which is not closed by ']'"},
        {"s://", "error: No authority information or path present after URL scheme"},
        {"", "error: No authority information or path present after URL scheme"},
        {"host:", "error: If URL without scheme contains a colon after host it must contain a port after colon"},
        {"s://h:/", "scheme=s host=h"},
        {"s://:80/", "error: URL string can not contain port without a host name or address"},
        {"s://u@/x", "error: URL string con not contain user information without a host name or address"},
        {"s://:pw@h/", "error: URL string can not contain password without a user name"},
        {"s://@h/", "scheme=s host=h emptyUserName"},
        {"s://u:@h/", "scheme=s user=u host=h emptyPassword"},
        {"s://h/p?#f", "scheme=s host=h path=p fragment=f emptyQuery"},
        {"s://h/p#", "scheme=s host=h path=p emptyFragment"},
        {"s://h/p#f?q", "scheme=s host=h path=p fragment=f?q"},
        {"a@b@c", "user=b host=c"},
        {"u:pw@@h", "error: URL string can not contain password without a user name"},
        {"http://proxy.test:3128/x", "scheme=http host=proxy.test port=3128 path=x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Parse(c.url), c.result) << c.url;
    }
}

TEST(UrlParser, ReadsUtf16TextAndTakesNoUnitAboveAsciiForADelimiter) {
    // The fullwidth colon U+FF1A belongs to the host; only the ASCII colon before 81 splits off
    // the port.
    const std::u16string url = u"s://h\u00e9\uff1a:81/\u00e4?q";
    UrlComponents<char16_t> c;
    UrlParser<char16_t>::Parse(url.data(), url.data() + url.size(), c);
    EXPECT_EQ(std::u16string(c.host.first, c.host.last), u"h\u00e9\uff1a");
    EXPECT_EQ(std::u16string(c.port.first, c.port.last), u"81");
    EXPECT_EQ(std::u16string(c.path.first, c.path.last), u"\u00e4");
    // 0x3a3a has ':' in its low byte, and 0xc0 is no letter.
    const std::u16string odd = u"\u3a3a\u00c0";
    UrlComponents<char16_t> d;
    UrlParser<char16_t>::Parse(odd.data(), odd.data() + odd.size(), d);
    // Both units are in the host, so the first was not taken for a colon.
    EXPECT_EQ(d.host.size(), 2u);
}

}  // namespace
