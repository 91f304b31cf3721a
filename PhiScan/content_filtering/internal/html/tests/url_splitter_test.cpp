/*
 * Checks splitting a URL into eight optional parts, joining them again, resolving a reference
 * against a base and tidying the path. A URL is split first, then changed in place by Resolve or
 * NormalizePath, and Compose gives the text to compare. Much of it pins down odd input, such as
 * signed ports or a scheme mark inside a path.
 */
#include "url_splitter.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ap::UrlSplitter;

TEST(UrlSplitter, SplitsAndComposes) {
    const std::string full = "https://me:pw@host.example:8080/a/b?x=1&y=2#top";
    const UrlSplitter s = UrlSplitter::Split(full);
    // One presence bit for each of the eight parts, all set here.
    EXPECT_EQ(s.Presence(), 0xFFu);
    const std::vector<std::string> parts = {"https", "me", "pw", "host.example", "8080", "/a/b", "x=1&y=2", "top"};
    for (uint32_t i = 0; i < UrlSplitter::kParts; ++i) EXPECT_EQ(s.Part(i), parts[i]) << i;
    EXPECT_EQ(s.Port(), 8080);
    EXPECT_EQ(s.Compose(), full);

    // A missing scheme becomes http, and a question mark after the hash belongs to the fragment.
    // Port -1 wraps to 65535 and a plus sign is dropped. In the last row a slash comes before the
    // scheme mark, so a is the host and the rest is path.
    const std::vector<std::pair<std::string, std::string>> composed = {
        {"host.example/path", "http://host.example/path"},
        {"http://h?q#f", "http://h?q#f"},
        {"http://h#f?g", "http://h#f?g"},
        {"http://h:-1/", "http://h:65535/"},
        {"http://h:+80/", "http://h:80/"},
        {"a/b://c", "http://a/b://c"},
    };
    for (const auto& [in, out] : composed) EXPECT_EQ(UrlSplitter::Split(in).Compose(), out) << in;

    // A mail address: no "://", a ':' before the '@'.
    const UrlSplitter mail = UrlSplitter::Split("mailto:joe@example.org");
    EXPECT_EQ(mail.Part(UrlSplitter::USER), "mailto");
    EXPECT_EQ(mail.Part(UrlSplitter::PASS), "joe");
    EXPECT_EQ(mail.Part(UrlSplitter::HOST), "example.org");
    EXPECT_FALSE(mail.Has(UrlSplitter::SCHEME));
}

TEST(UrlSplitter, UnreadablePortFails) {
    // 40000 is refused although -1 passes, which fits a port read as a signed 16-bit number and
    // kept as an unsigned one. Nothing may follow the digits, and a sign alone is no number.
    for (const std::string url : {"http://h:40000/", "http://h:/", "http://h:8x/", "http://h:+-1/", "http://h:-/"}) {
        try {
            UrlSplitter::Split(url);
            ADD_FAILURE() << url;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), "Invalid port in url: " + url);
        }
    }
}

// Python's urllib.parse.urljoin agrees on every row but "../x.png", where it climbs to "/x.png".
TEST(UrlSplitter, ResolvesAgainstBase) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"x.png", "http://h/dir/x.png"},
        {"./x.png", "http://h/dir/x.png"},
        {"../x.png", "http://h/dir/x.png"},
        {"/x.png", "http://h/x.png"},
        {"?q", "http://h/dir/page.html?q"},
        {"#f", "http://h/dir/page.html?r#f"},
        {"sub/y.png?z#w", "http://h/dir/sub/y.png?z#w"},
        {"", "http://h/dir/page.html?r"},
    };
    for (const auto& [ref, out] : cases) {
        // The base has a query only for the fragment and the empty reference, which must keep it.
        UrlSplitter s = UrlSplitter::Split(ref.starts_with("#") || ref.empty() ? "http://h/dir/page.html?r" : "http://h/dir/page.html");
        s.Resolve(ref);
        EXPECT_EQ(s.Compose(), out) << ref;
    }
    UrlSplitter bare = UrlSplitter::Split("http://h");
    // A base without a path still needs a slash between host and file name.
    bare.Resolve("x.png");
    EXPECT_EQ(bare.Compose(), "http://h/x.png");
}

TEST(UrlSplitter, NormalizesPaths) {
    // Empty and single-dot segments go, and a double dot removes the segment before it: a, b, c,
    // then back to b, then d. At the root it removes nothing. The result starts with a slash even
    // if the input did not.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/a//b/./c/../d", "/a/b/d"}, {"a/../b", "/b"}, {"/../x", "/x"}, {"./a", "/a"}, {"../a", "/a"},
    };
    for (const auto& [in, out] : cases) {
        std::string path = in;
        ap::NormalizeUrlPath(path);
        EXPECT_EQ(path, out) << in;
    }
    UrlSplitter s = UrlSplitter::Split("http://h/a//b/./c/../d?q");
    s.NormalizePath();
    // The query is left alone.
    EXPECT_EQ(s.Compose(), "http://h/a/b/d?q");
}

}  // namespace
