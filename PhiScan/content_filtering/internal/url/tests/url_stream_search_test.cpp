#include "internal/url/url_stream_search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "url_fixtures.h"

namespace {

class Collect : public ap::UrlStreamSearch::Handler {
public:
    void OnUrl(const std::wstring& text) override { urls.push_back(text); }
    std::vector<std::wstring> urls;
};

std::vector<std::wstring> Found(const std::wstring& text) {
    Collect collect;
    ap::UrlStreamSearch search(&collect);
    for (const wchar_t c : text) search.Feed(c);
    return collect.urls;
}

using Urls = std::vector<std::wstring>;

TEST(UrlStreamSearch, CandidatesAfterPrefixes) {
    const struct {
        const wchar_t* text;
        Urls urls;
    } cases[] = {
        {L"see http://abcdef/x and ", {L"abcdef/x"}},
        {L"http://www.abcdef ", {L"abcdef"}},
        {L"http://abc ", {}},
        {L"http://abcde ", {L"abcde"}},
        {L"https://abcdef\"", {L"abcdef"}},
        {L"ftp://abcdef'x", {L"abcdef"}},
        {L"http://abcdef#x ", {L"abcdef"}},
        {L"http://abcdef\x01", {L"abcdef"}},
        {L"HTTP://abcdef ", {}},
        {L"http://abcdefhttp://ghijkl ", {L"abcdefhttp://", L"ghijkl"}},
        {L"hthttp://abcdef\u00e9\u4e2d ", {L"abcdef\u00e9\u4e2d"}},
        {L"http://abcdef", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Found(c.text), c.urls) << c.text;
}

TEST(UrlStreamSearch, RefusesANullHandler) {
    EXPECT_EQ(urltest::Failure([] { ap::UrlStreamSearch search(nullptr); }),
              "UrlStreamSearch: handler cannot be null");
}

TEST(ExtractCssUrls, AddressInsideUrl) {
    const struct {
        const wchar_t* value;
        const wchar_t* url;
    } cases[] = {
        {L"background: URL( 'a.png' )", L"a.png"},
        {L"url('x')", L"x"},
        {L"url(\"x')", L"\"x'"},
        {L"url(')", L"'"},
        {L"url()", L""},
        {L"no address", L""},
        {L"url(a) url(b)", L"a) url(b"},
        {L"url(y", L"y"},
        {L"x) url(y", L""},
        {L"uRl(  ", L""},
    };
    for (const auto& c : cases) EXPECT_EQ(ap::ExtractCssUrls(c.value), c.url) << c.value;
}

TEST(WeightBucket, Bounds) {
    const std::pair<int32_t, int> cases[] = {{30, 0}, {31, 1}, {65, 1}, {66, 2}, {-5, 0}, {INT32_MAX, 2}};
    for (const auto& [weight, bucket] : cases) EXPECT_EQ(ap::WeightBucket(weight), bucket) << weight;
}

}  // namespace
