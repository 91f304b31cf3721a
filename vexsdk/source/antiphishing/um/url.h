#pragma once

// URLs as the base data are matched against: the split of the text into its components, the IPv4
// literal test, the normalised host and path (percent-decoded once, lower-cased, unsafe bytes
// escaped), the 64-bit key of a text and the key candidates a check looks up. Any bytes are
// accepted; nothing here fails or keeps state between calls.

#include <cstdint>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace um {

// A range [begin, end) of the URL being parsed; unmatched components are empty at its end.
struct MetaStringImpl {
    const char* begin = nullptr;
    const char* end = nullptr;
    std::string_view view() const { return {begin, static_cast<size_t>(end - begin)}; }
};

// Bits of ParsedURL::properties.
constexpr uint32_t kUrlHasScheme = 1;
constexpr uint32_t kUrlSchemeSign = 2;
constexpr uint32_t kUrlHasUserInfo = 4;
constexpr uint32_t kUrlHasPort = 8;
constexpr uint32_t kUrlPortNotDigits = 16;
constexpr uint32_t kUrlIpLiteral = 32;
constexpr uint32_t kUrlParseError = 128;

struct ParsedURL {
    MetaStringImpl scheme;
    MetaStringImpl authority;
    MetaStringImpl userInfo;
    MetaStringImpl host;
    MetaStringImpl port;
    MetaStringImpl rest;
    uint32_t slashCount = 0;
    uint32_t properties = 0;
};

struct NormalizedUrl {
    std::string text;
    uint32_t wwwLength = 0;
    uint32_t hostLength = 0;
    uint32_t length = 0;  // less one trailing '/'
    uint32_t pathStart = 0;
};

// The ranges point into url, which must outlive the result.
ParsedURL ParseUrl(std::string_view url);
void DetectIpLiteral(ParsedURL& parsed);

void AppendNormalizedHost(std::string& out, std::string_view range);
void AppendNormalizedPath(std::string& out, std::string_view range, bool stopAtQuery);
void BuildNormalizedUrl(const ParsedURL& parsed, bool stopAtQuery, NormalizedUrl& out);
// wwwLength, hostLength, length and pathStart of a text whose first hostLength bytes are the host.
void FinishNormalizedUrl(NormalizedUrl& out, uint32_t hostLength);

// The MD5 working state of one thread, reused for every key it computes.
class UrlKeyState {
public:
    UrlKeyState();
    ~UrlKeyState();
    UrlKeyState(const UrlKeyState&) = delete;
    UrlKeyState& operator=(const UrlKeyState&) = delete;
    uint64_t Key(std::string_view text);

private:
    evp_md_ctx_st* context_;
};

uint64_t UrlKey(std::string_view text);

// Calls visit(candidate) for the key candidates of url in their order until it returns true;
// returns whether one did.
template <typename Visit>
bool ForEachKeyCandidate(const NormalizedUrl& url, Visit&& visit) {
    const uint32_t w = url.wwwLength;
    const uint32_t h = url.hostLength;
    const uint32_t l = url.length;
    if (w >= l) return false;
    const std::string_view t(url.text.data(), l);
    if (visit(t.substr(w, l - w))) return true;
    uint32_t cut = l;
    uint32_t i = w;
    for (; i + 1 < l && t[i] != '?'; ++i) {
        if (t[i] == '/') cut = i;
    }
    if (i + 1 == l && t[i] == '/') cut = i;
    if (cut != l && cut + 1 != l && cut != h && visit(t.substr(w, cut - w))) return true;
    // A host-only URL would look its own text up twice, with the same answer.
    if (h > w && h != l && visit(t.substr(w, h - w))) return true;
    int dots = 0;
    for (uint32_t p = h; p-- > w + 1;) {
        if (t[p] == '.' && ++dots == 2) return visit(t.substr(p + 1, h - p - 1));
    }
    return false;
}

}  // namespace um
