// Links in running text and CSS values over arbitrary wide text (four input bytes a character).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "internal/url/url_stream_search.h"

namespace {

class Sink : public ap::UrlStreamSearch::Handler {
public:
    void OnUrl(const std::wstring& text) override { total += text.size(); }
    size_t total = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::wstring text(size / 4, L'\0');
    if (!text.empty()) std::memcpy(text.data(), data, text.size() * 4);
    Sink sink;
    ap::UrlStreamSearch search(&sink);
    for (const wchar_t c : text) search.Feed(c);
    const std::wstring url = ap::ExtractCssUrls(text);
    if (url.size() > text.size()) __builtin_trap();
    return 0;
}
