// The code-point URL normaliser: components, escapes, hosts, output and decoders, with Python's
// standard library as the independent reader where the two agree.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <fstream>
#include <locale>
#include <memory>
#include <string>

#include "normalizer.h"
#include "testing/netweave/host.h"
#include "urlnorm.h"

namespace netweave::url {
namespace {

using vextest::netweave::Host;

constexpr NormalizeFlags kForm0 = 0x607FF;
constexpr NormalizeFlags kForm1 = 0x08BFF;
constexpr oxa::result_t kParseFailed = oxa::result::Unexpected;

CodePointBuffer Points(const std::string& utf8) {
    CodePointBuffer points;
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    EXPECT_EQ(DecodeUtf8ToCodePoints(bytes, bytes + utf8.size(), points, 0), 0) << utf8;
    return points;
}

std::string Utf8(Span text) {
    std::string out;
    for (const CodePoint c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
        } else if (c < 0x10000) {
            out += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                    static_cast<char>(0x80 | (c & 0x3F))};
        } else {
            out += {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                    static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
        }
    }
    return out;
}

class UrlNormalizerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::locale::global(std::locale("C.UTF-8"));
        std::setlocale(LC_ALL, "C.UTF-8");
        UrlTablesStartup();
    }
    static void TearDownTestSuite() { UrlTablesShutdown(); }

    // The result code and the text of one call.
    std::pair<oxa::result_t, std::string> Normalize(const std::string& url, NormalizeFlags flags, int form = 0) {
        const CodePointBuffer points = Points(url);
        oxa::string_t out;
        UrlNormalizer normalizer(&host.locator);
        const oxa::result_t rc = normalizer.Normalize8({points.data(), points.size()}, out, form, flags);
        return {rc, out.str()};
    }
    std::string Form0(const std::string& url, NormalizeFlags flags = kForm0) {
        const auto [rc, text] = Normalize(url, flags, 0);
        EXPECT_EQ(rc, 0) << url;
        return text;
    }
    std::string Form1(const std::string& url, NormalizeFlags flags = kForm1) {
        const auto [rc, text] = Normalize(url, flags, 1);
        EXPECT_EQ(rc, 0) << url;
        return text;
    }
    // One component of the parsed URL, in UTF-8.
    std::string Part(const std::string& url, ComponentKind kind, NormalizeFlags flags = kForm0) {
        const CodePointBuffer points = Points(url);
        EXPECT_TRUE(storage.Parse({points.data(), points.size()}, flags)) << url;
        return Utf8(storage.Component(kind));
    }

    Host host;
    UrlStorage storage;
};

TEST_F(UrlNormalizerTest, ComponentsOfTheParsersExamples) {
    using K = ComponentKind;
    EXPECT_EQ(Form0("http://www.Abc.XY:80/a/b/../c/./d?x=1#frag"), "http://www.abc.xy:80/a/c/d?x=1#frag");
    const struct {
        const char* url;
        K kind;
        const char* text;
    } parts[] = {
        {"abc.xy:8080/path", K::Host, "abc.xy"},      {"abc.xy:8080/path", K::Port, "8080"},
        {"abc.xy:8080/path", K::Path, "/path"},       {"abc.xy:", K::Host, "abc.xy"},
        {"abc.xy:", K::Port, ""},                     {"abc.xy:/x", K::Path, "/x"},
        {"http:abc.xy/path", K::Scheme, "http"},      {"http:abc.xy/path", K::Host, "abc.xy"},
        {"host:80a/x", K::Scheme, "host"},            {"host:80a/x", K::Host, "80a"},
        {"ftp:21/x", K::Scheme, "ftp"},               {"ftp:21/x", K::Host, "21"},
        {"1x:abc", K::Host, "1x"},                    {"1x:abc", K::Port, "abc"},
        {"http://h:0x50/", K::Port, "0x50"},          {"a:b:c", K::Port, "c"},
        {"news:comp.lang.c", K::Scheme, "news"},      {"news:comp.lang.c", K::Path, "comp.lang.c"},
        {"n:80", K::Scheme, "n"},                     {"http:///path", K::Host, ""},
        {"#frag", K::Fragment, "#frag"},              {"/path/only", K::Path, "/path/only"},
        {"http://[fe80::1%25eth0]/", K::Host, "[fe80::1%25eth0]"},
        {"mailto:someone@host?subject=Hi", K::Query, "someone@host?subject=Hi"},
        {"MAILTO:x@host", K::User, "mailto"},         {"MAILTO:x@host", K::Host, "host"},
        {"a:u:p@d/e", K::Scheme, "a"},                {"a:u:p@d/e", K::Password, "p"},
    };
    for (const auto& row : parts) EXPECT_EQ(Part(row.url, row.kind), row.text) << row.url;
    Part("1x:abc", K::Host);
    EXPECT_EQ(storage.port_number(), 0u);
    Part("http://h:0x50/", K::Port);
    EXPECT_EQ(storage.port_number(), 80u);
    EXPECT_EQ(storage.scheme_id(), 1);

    EXPECT_EQ(Form0("abc.xy:/x"), "abc.xy/x");
    EXPECT_EQ(Form0("mailto:someone@host?subject=Hi"), "mailto:someone@host?subject=Hi");
    EXPECT_EQ(Form0("http://"), "http://");
    EXPECT_EQ(Form0("http://a b/"), "http://a b");  // the authority is not validated
    EXPECT_EQ(Form0("http://user:pass@host/p"), "http://user:pass@host/p");
    EXPECT_EQ(Form0("http://user:pass@host/p", kForm0 & ~flags::KeepPassword), "http://user:@host/p");
    EXPECT_EQ(Form0("http://user:@host/p", kForm0 & ~flags::KeepPassword), "http://user:@host/p");
    EXPECT_EQ(Form0("http://user:pass@host/p", kForm0 & ~(flags::KeepUser | flags::KeepPassword)), "http://host/p");
}

TEST_F(UrlNormalizerTest, RejectedUrlsGiveTheirCodesAndTraces) {
    for (const char* url : {"?query", "http://?q", "http://#f", "http://@host/", "http://:80/", "user@host:",
                            "http://user@", "[::1", "http://[]/", "a b/c", "a<b", "://x", "1http://x"}) {
        host.tracer.Clear();
        const auto [rc, text] = Normalize(url, kForm0);
        EXPECT_EQ(rc, kParseFailed) << url;
        EXPECT_EQ(text, "");
        EXPECT_EQ(host.tracer.texts(), std::vector<std::string>{"NormalizeurlStorage.Parse failed"}) << url;
    }
    // Leniently parsed, the scheme is then refused by the canonicaliser.
    EXPECT_EQ(Normalize("1http://x", kForm0 | flags::LenientScheme).first, oxa::result::UnspecifiedError);

    host.tracer.Clear();
    EXPECT_EQ(Normalize("1x:abc/path", kForm0).first, oxa::result::UnspecifiedError);
    ASSERT_EQ(host.tracer.lines().size(), 1u);
    EXPECT_NE(host.tracer.lines()[0].text.find("URL scheme is invalid"), std::string::npos);
    EXPECT_EQ(host.tracer.lines()[0].text.rfind("Normalize", 0), 0u);

    host.tracer.Clear();
    EXPECT_EQ(Normalize("/path", kForm0 & ~flags::KeepPath).first, oxa::result::InvalidArgument);
    EXPECT_EQ(host.tracer.texts(), std::vector<std::string>{"NormalizeurlStorage.IsUrlValid returned false"});
}

TEST_F(UrlNormalizerTest, AgreesWithPythonsStandardLibrary) {
    std::ifstream in(VEX_TEST_BINARY_DIR "/url_agreement.txt");
    ASSERT_TRUE(in) << "url_agreement.txt was not written";
    size_t count = 0;
    for (std::string line; std::getline(in, line); ++count) {
        const size_t first = line.find('\t');
        const size_t second = line.find('\t', first + 1);
        const std::string url = line.substr(0, first);
        const std::string technical = line.substr(first + 1, second - first - 1);
        const std::string friendly = line.substr(second + 1);
        const std::string form0 = Form0(url);
        EXPECT_EQ(form0, technical) << url;
        EXPECT_EQ(Form1(form0), friendly) << url;
    }
    EXPECT_EQ(count, 1000u);

    // Where this normaliser and Python part ways, by design.
    const struct {
        const char* url;
        NormalizeFlags flags;
        const char* expected;
    } differ[] = {
        {"http://BÜCHER.xy/", kForm0, "http://xn--bcher-2pa.xy"},  // Python's idna: xn--bcher-kva
        {"http://h//a///b", kForm0, "http://h/a/b"},
        {"http://h/a/", kForm0, "http://h/a"},
        {"http://h/a/b/..", kForm0, "http://h/a"},
        {"http://www.abc.xy/", kForm0 & ~flags::KeepWwwPrefix, "http://abc.xy"},
        {"http://中文.中国/", kForm0, "http://%E4%B8%AD%E6%96%87.%E4%B8%AD%E5%9B%BD"},
        {"http://0x/", kForm0, "http://0.0.0.0"},
    };
    for (const auto& row : differ) EXPECT_EQ(Form0(row.url, row.flags), row.expected) << row.url;
}

TEST_F(UrlNormalizerTest, EscapesLettersAndPaths) {
    const struct {
        const char* url;
        int form;
        NormalizeFlags flags;
        const char* expected;
    } rows[] = {
        {"http://h/%41%5a%7e", 0, kForm0, "http://h/az~"},
        {"http://h/%41%5a%7e", 0, kForm0 | flags::KeepCase, "http://h/AZ~"},
        {"http://h/a%2Fb", 0, kForm0, "http://h/a%2fb"},
        {"http://h/a%2Fb", 1, kForm1, "http://h/a/b"},
        {"http://h/a%20b c", 0, kForm0, "http://h/a%20b%20c"},
        {"http://h/a+b?c+d%2B", 1, kForm1, "http://h/a b?c d+"},
        {"http://h/%23%25%26%3D%3F%00%1F%7F", 0, kForm0, "http://h/%23%25%26%3d%3f%00%1f%7f"},
        {"http://h/%22%3C", 1, kForm1, "http://h/\"<"},
        {"http://h/%c3%a9", 0, kForm0, "http://h/%C3%A9"},
        {"http://h/%e2%82%ac", 1, kForm1, "http://h/\u20ac"},
        {"http://h/%f0%9f%98%80%c3%28%e9%80%zz%4", 1, kForm1, "http://h/%f0%9f%98%80%c3%28%e9%80%zz%4"},
        {"http://h/a%c3", 1, kForm1, "http://h/a%c3"},
        {"http://h/a%", 1, kForm1, "http://h/a%"},
        {"http://h/#a b+c", 0, kForm0, "http://h/#a b+c"},
        {"http://h/a/./b/../c//d/", 0, kForm0, "http://h/a/c/d"},
        {"http://h/a/b/c/../../..", 0, kForm0, "http://h"},
        {"http://h/.", 0, kForm0, "http://h"},
        {"http://h/a/..x/..../.a", 0, kForm0, "http://h/a/..x/..../.a"},
        {"http://h/a/%2e%2e/b", 0, kForm0, "http://h/a/../b"},
        {"http://abc.xy../a//b/./c/", 0, kForm0 & ~flags::NormalizePath, "http://abc.xy../a//b/./c/"},
    };
    for (const auto& row : rows) {
        const auto [rc, text] = Normalize(row.url, row.flags, row.form);
        EXPECT_EQ(rc, 0) << row.url;
        EXPECT_EQ(text, row.expected) << row.url;
    }
    for (const char* path : {"/a/../", "/../"}) {
        EXPECT_EQ(Part(std::string("http://h") + path, ComponentKind::Path), "/") << path;
    }
    EXPECT_EQ(Part("http://h/a/b/..", ComponentKind::Path, kForm0 | flags::KeepTrailingSlash), "/a");

    EXPECT_EQ(ToLowerCodePoint(0xDC), 0xFCu);
    EXPECT_EQ(ToLowerCodePoint(0xFF21), 0xFF41u);
    // Without a pinned locale the table maps only ASCII.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::locale::global(std::locale::classic());
        std::setlocale(LC_ALL, "C");
        UrlTablesStartup();
        _exit(ToLowerCodePoint(0xDC) == 0xDC && ToLowerCodePoint(0xFF21) == 0xFF21 && ToLowerCodePoint('A') == 'a' ? 0
                                                                                                              : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(UrlNormalizerTest, Hosts) {
    std::string labels200;
    std::string labels256;
    for (int i = 0; i < 200; ++i) labels200 += "ü";
    for (int i = 0; i < 256; ++i) labels256 += "ü";
    const NormalizeFlags no_www = kForm0 & ~flags::KeepWwwPrefix;
    const struct {
        std::string host;
        int form;
        NormalizeFlags flags;
        std::string expected;
    } rows[] = {
        {"bücher.xy", 0, kForm0, "xn--bcher-kva.xy"},
        {"BÜCHER.xy", 0, kForm0, "xn--bcher-2pa.xy"},
        {"H%C3%A9", 0, kForm0, "xn--h-bga"},
        {"bücher。xy", 0, kForm0, "xn--bcher-kva.xy"},
        {"😀.xy", 0, kForm0, "xn--e28h.xy"},
        {"ｅｘａｍｐｌｅ.xy", 0, kForm0, "xn--mi7chab1aes7c.xy"},
        {"中文.中国", 1, kForm0, "中文.中国"},
        {"xn--bcher-kva.xy", 1, kForm1, "bücher.xy"},
        {"XN--BCHER-KVA.xy", 1, kForm1, "bücher.xy"},
        {"a.xn--bcher-kva.xy", 1, kForm1, "a.bücher.xy"},
        {"xn--zz", 1, kForm1, "xn--zz"},
        {"axn--b.xy", 1, kForm1, "axn--b.xy"},
        {"WWW.Abc.xy", 0, no_www, "abc.xy"},
        {"www.xy", 0, no_www, "xy"},
        {"www.", 0, no_www, "www"},
        {"wwwx.xy", 0, no_www, "wwwx.xy"},
        {"abc.xy..", 0, kForm0, "abc.xy"},
        {".", 0, kForm0, "."},
        {"a..b", 0, kForm0, "a..b"},
    };
    for (const auto& row : rows) {
        const auto [rc, text] = Normalize("http://" + row.host + "/p", row.flags, row.form);
        EXPECT_EQ(rc, 0) << row.host;
        EXPECT_EQ(text, "http://" + row.expected + "/p") << row.host;
    }
    EXPECT_EQ(Part("http://" + labels200 + ".xy/", ComponentKind::Host).rfind("xn--", 0), 0u);
    EXPECT_EQ(Part("http://" + labels256 + ".xy/", ComponentKind::Host), labels256 + ".xy");
    EXPECT_EQ(Part("http://../p", ComponentKind::Host), "");
}

// What Python's socket.inet_aton (glibc's) says of each host: its dotted form, or "-".
std::vector<std::string> InetAton(const std::vector<std::string>& texts) {
    std::string command = "python3 -c \"import socket,sys\nfor t in sys.argv[1:]:\n"
                          " try: print(socket.inet_ntoa(socket.inet_aton(t)))\n except OSError: print('-')\"";
    for (const auto& text : texts) command += " '" + text + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::vector<std::string> out;
    char line[64];
    while (pipe && std::fgets(line, sizeof line, pipe.get())) {
        std::string text(line);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        out.push_back(text);
    }
    return out;
}

TEST_F(UrlNormalizerTest, Output) {
    const std::vector<std::string> hosts = {"3232235521", "0x7f.1",    "010.0.0.1", "1.16777215",
                                            "1.2.3.256",  "256.1.1.1", "1.16777216", "1..2",
                                            "1.2.3.4.5",  "08",        "0xg",        "0x"};
    const std::vector<std::string> python = InetAton(hosts);
    ASSERT_EQ(python.size(), hosts.size());
    EXPECT_EQ(python[0], "192.168.0.1");
    for (size_t i = 0; i + 1 < hosts.size(); ++i) {
        const std::string expected = "http://" + (python[i] == "-" ? hosts[i] : python[i]) + "/p";
        EXPECT_EQ(Form0("http://" + hosts[i] + "/p"), expected) << hosts[i];
    }
    EXPECT_EQ(python.back(), "-");  // the one disagreement: here 0x is 0.0.0.0
    EXPECT_EQ(Form0("http://0x/p"), "http://0.0.0.0/p");
    EXPECT_EQ(Form0("http://\xef\xbc\x91.2.3.4/p", kForm0 & ~flags::HostToAscii), "http://%EF%BC%91.2.3.4/p");

    EXPECT_EQ(Form0("http://h:*/x"), "http://h*/x");
    EXPECT_EQ(Form0("http://h/"), "http://h");
    EXPECT_EQ(Form0("http://h/", kForm0 | flags::KeepTrailingSlash), "http://h/");
    EXPECT_EQ(Form0("http://h/?q"), "http://h/?q");

    CodePointBuffer points = Points("http://h/\u00e9\U0001F600");
    UrlStorage written;
    ASSERT_TRUE(written.Parse({points.data(), points.size()}, kForm0 | flags::KeepCase));
    oxa::string_t technical;
    oxa::string_t friendly;
    oxa::u16string_t wide;
    WriteTechnicalNarrow(written, technical);
    WriteUserFriendlyNarrow(written, friendly);
    WriteUserFriendlyWide(written, wide);
    EXPECT_EQ(technical.str(), "http://h/%C3%A9%F0%9F%98%80");
    EXPECT_EQ(friendly.str(), "http://h/\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(wide.str(), u"http://h/\u00e9\xd83d\xde00");
}

TEST_F(UrlNormalizerTest, DecodersAndBuffers) {
    const auto utf8 = [](std::initializer_list<uint8_t> bytes, CodePointBuffer& out) {
        const std::vector<uint8_t> v(bytes);
        return DecodeUtf8ToCodePoints(v.data(), v.data() + v.size(), out, 0);
    };
    CodePointBuffer out;
    EXPECT_EQ(utf8({0xC0, 0x80}, out), 0);
    EXPECT_EQ(out, CodePointBuffer{0});
    for (const auto& bad : {std::initializer_list<uint8_t>{0xF8, 0x88, 0x80, 0x80, 0x80}, {'a', 0xC3}, {0x80}}) {
        CodePointBuffer untouched{7};
        EXPECT_EQ(utf8(bad, untouched), oxa::result::InvalidArgument);
        EXPECT_EQ(untouched, CodePointBuffer{7});
    }
    ASSERT_EQ(utf8({'h', 0xF5, 0x80, 0x80, 0x80}, out), 0);
    EXPECT_GT(out[1], 0x10FFFFu);
    CodePointBuffer url = Points("http://h/");
    url.push_back(out[1]);
    UrlStorage above;
    ASSERT_TRUE(above.Parse({url.data(), url.size()}, kForm0 | flags::KeepCase | flags::KeepTrailingSlash));
    oxa::string_t dropped;
    WriteUserFriendlyNarrow(above, dropped);
    EXPECT_EQ(dropped.str(), "http://h/");

    const auto utf16 = [](std::vector<char16_t> units, size_t bytes, CodePointBuffer& out) {
        const auto* first = reinterpret_cast<const uint8_t*>(units.data());
        return DecodeUtf16ToCodePoints(first, first + bytes, out, 0);
    };
    EXPECT_EQ(utf16({u'a', 0xDC00}, 4, out), 0);
    EXPECT_EQ(out, (CodePointBuffer{'a', 0xDC00}));
    EXPECT_EQ(utf16({u'a', 0xD800}, 4, out), oxa::result::InvalidArgument);
    EXPECT_EQ(utf16({u'a', u'b'}, 3, out), 0);
    EXPECT_EQ(out, CodePointBuffer{'a'});

    InlineByteBuffer bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<uint8_t>(i));
    EXPECT_TRUE(bytes.is_inline());
    bytes.push_back(1);
    EXPECT_FALSE(bytes.is_inline());
    EXPECT_GE(bytes.capacity(), 512u);
    EXPECT_EQ(bytes.size(), 257u);
    EXPECT_EQ(bytes.data()[255], 255);

    VectorCache<CodePointBuffer> cache;
    for (int i = 0; i < 8; ++i) cache.Acquire();
    EXPECT_THROW(cache.Acquire(), oxa::CheckFailedException);
    host.tracer.Clear();
    ExhaustCachesForTesting(true);
    const auto [rc, text] = Normalize("http://h/p", kForm0);
    ExhaustCachesForTesting(false);
    EXPECT_EQ(rc, oxa::result::UnknownException);
    ASSERT_EQ(host.tracer.lines().size(), 1u);
    EXPECT_EQ(host.tracer.lines()[0].text.rfind("Normalize", 0), 0u);

    std::string path = "http://h";
    for (int i = 0; i < 10000; ++i) path += i % 3 == 2 ? "/.." : "/s";
    const CodePointBuffer long_path = Points(path);
    UrlStorage deep;
    ASSERT_TRUE(deep.Parse({long_path.data(), long_path.size()}, kForm0));
    EXPECT_LE(deep.buffers().high_water(), 4u);
    EXPECT_LE(deep.spans().high_water(), 4u);
}

}  // namespace
}  // namespace netweave::url
