/*
 * Splits a URL into ranges, rewrites host and path into one comparable text, and hashes texts to
 * 64-bit keys. ParseUrl goes from left to right without copying. BuildNormalizedUrl appends the
 * host first and the rest second, so the host length is measured after escaping, and
 * FinishNormalizedUrl derives the other offsets from it. Keys are computed over this text, so a
 * change to the case or escape rules changes the keys and breaks lookups against stored ones.
 */
#include "um/url.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <new>

#include "um/error.h"

namespace um {

namespace {

// Plain range tests do not depend on the locale and are defined for negative char values, unlike
// the <cctype> calls.
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSeparator(char c) { return c == '/' || c == '?' || c == '#'; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes that are written as %u00xx. '%' and '?' are not in the set, so a malformed percent
// sequence stays as it is and a decoded %3F comes out as a bare question mark.
constexpr std::array<bool, 256> MakeEscapeSet() {
    std::array<bool, 256> set{};
    for (int b = 0; b <= 0x20; ++b) set[b] = true;
    for (unsigned char b : {'"', '#', '<', '>', '@', '[', ']', '^', '`', '{', '|', '}'}) set[b] = true;
    for (int b = 0x7F; b < 256; ++b) set[b] = true;
    return set;
}

constexpr std::array<bool, 256> kEscapeSet = MakeEscapeSet();

// One part of an IP literal at p: its end and value, or nullptr when none starts there. value is
// above 32 bits when the part does not fit.
const char* IpPart(const char* p, const char* end, uint64_t& value) {
    // Stops once value exceeds 32 bits. The largest result is 0xFFFFFFFF * 16 + 15, so 64 bits
    // cannot wrap however many digits follow, and the part still counts as too large.
    auto accumulate = [&value](uint64_t base, int digit) {
        if (value <= 0xFFFFFFFF) value = value * base + static_cast<uint64_t>(digit);
    };
    value = 0;
    if (p == end) return nullptr;
    if (*p >= '1' && *p <= '9') {
        for (; p != end && IsDigit(*p); ++p) accumulate(10, *p - '0');
        return p;
    }
    if (*p != '0') return nullptr;
    // The x must be lower case and have a hex digit after it. Otherwise only the 0 is taken and
    // the caller rejects the host for the characters left over, just as 08 stops at its 8.
    if (end - p > 2 && p[1] == 'x' && HexValue(p[2]) >= 0) {
        for (p += 2; p != end && HexValue(*p) >= 0; ++p) accumulate(16, HexValue(*p));
        return p;
    }
    for (++p; p != end && *p >= '0' && *p <= '7'; ++p) accumulate(8, *p - '0');
    return p;
}

template <bool Path>
void AppendNormalized(std::string& out, std::string_view range, bool stopAtQuery) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char* p = range.data();
    const char* end = p + range.size();
    while (p != end) {
        unsigned char b = static_cast<unsigned char>(*p);
        // Tested on the raw byte, before decoding, so %23 and %3F are data and never end the path.
        if (Path && (b == '#' || (b == '?' && stopAtQuery))) return;
        bool literal_percent = false;
        if (b == '%') {
            // hi is -1 unless two characters follow the percent sign, which keeps the read of p[2]
            // inside the range. Output is not scanned again, so %2541 becomes %41 and not a.
            const int hi = end - p > 2 ? HexValue(p[1]) : -1;
            const int lo = hi >= 0 ? HexValue(p[2]) : -1;
            if (lo >= 0) {
                b = static_cast<unsigned char>(hi * 16 + lo);
                p += 2;
            } else {
                literal_percent = true;
            }
        }
        ++p;
        if (!literal_percent && b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + ('a' - 'A'));
        if (kEscapeSet[b]) {
            const char escape[6] = {'%', 'u', '0', '0', kHex[b >> 4], kHex[b & 15]};
            out.append(escape, 6);
        } else {
            out.push_back(static_cast<char>(b));
        }
    }
}

const EVP_MD* Md5() {
    // Fetched once and kept for the process. A null result is kept too, so after one failure each
    // later call throws without trying again.
    static const EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    if (!md) throw Error("MD5 is not available");
    return md;
}

}  // namespace

ParsedURL ParseUrl(std::string_view url) {
    const char* begin = url.data();
    const char* end = begin + url.size();
    ParsedURL r;
    for (MetaStringImpl* m : {&r.scheme, &r.authority, &r.userInfo, &r.host, &r.port, &r.rest}) *m = {end, end};
    const char* p = begin;

    // Scheme part: an optional word, a required ':' and any slashes; else nothing of it stays.
    const char* q = begin;
    // Held back until the colon is found, since without it the word is no scheme and its signs
    // must not reach properties.
    uint32_t sign = 0;
    if (q != end && IsLetter(*q)) {
        for (++q; q != end && (IsLetter(*q) || IsDigit(*q) || *q == '+' || *q == '-'); ++q) {
            if (*q == '+' || *q == '-') sign = kUrlSchemeSign;
        }
    }
    // p moves only in this branch, so a word without a colon is read again as the start of the
    // authority.
    if (q != end && *q == ':') {
        r.scheme = {begin, q};
        r.properties |= kUrlHasScheme | sign;
        for (p = q + 1; p != end && *p == '/'; ++p) ++r.slashCount;
    }

    const char* authority = p;
    // Only an '@' before the first separator counts, and the first one wins: a@b@c gives user info
    // a and host b@c.
    q = p;
    while (q != end && !IsSeparator(*q) && *q != '@') ++q;
    if (q != end && *q == '@') {
        r.userInfo = {p, q};
        r.properties |= kUrlHasUserInfo;
        p = q + 1;
    }
    // A bracketed host runs to its ']', so the colons inside are not taken for a port. Without a
    // ']' the ordinary scan below applies, and [a/b gives host [a.
    q = nullptr;
    if (p != end && *p == '[') {
        const void* close = std::memchr(p + 1, ']', static_cast<size_t>(end - p - 1));
        if (close) q = static_cast<const char*>(close) + 1;
    }
    if (!q) {
        for (q = p; q != end && !IsSeparator(*q) && *q != ':';) ++q;
    }
    r.host = {p, q};
    p = q;
    if (p != end && *p == ':') {
        r.properties |= kUrlHasPort;
        for (q = ++p; q != end && !IsSeparator(*q); ++q) {
            if (!IsDigit(*q)) r.properties |= kUrlPortNotDigits;
        }
        r.port = {p, q};
        p = q;
    }
    r.authority = {authority, p};
    r.rest = {p, end};
    DetectIpLiteral(r);
    return r;
}

void DetectIpLiteral(ParsedURL& parsed) {
    const char* p = parsed.host.begin;
    const char* end = parsed.host.end;
    uint64_t values[4];
    int parts = 0;
    uint64_t value = 0;
    p = IpPart(p, end, value);
    while (p) {
        if (parts == 4) return;
        values[parts++] = value;
        if (p == end || *p != '.') break;
        // Kept apart from p so that a dot with no part after it leaves p on the dot; the end test
        // below then rejects hosts such as 1.2.3.4. and 1..2.
        const char* next = IpPart(p + 1, end, value);
        if (!next) break;
        p = next;
    }
    if (!p || p != end) return;
    // The last part fills the bytes the others leave: with two parts it may reach 0xFFFFFF, so
    // 1.16777215 passes and 1.16777216 does not. Earlier parts are limited to one byte.
    static constexpr uint64_t kLastLimit[] = {0xFFFFFFFF, 0xFFFFFF, 0xFFFF, 0xFF};
    for (int i = 0; i < parts; ++i) {
        if (values[i] > (i + 1 == parts ? kLastLimit[parts - 1] : 0xFF)) return;
    }
    parsed.properties |= kUrlIpLiteral;
}

void AppendNormalizedHost(std::string& out, std::string_view range) { AppendNormalized<false>(out, range, false); }

void AppendNormalizedPath(std::string& out, std::string_view range, bool stopAtQuery) {
    AppendNormalized<true>(out, range, stopAtQuery);
}

// hostLength must not exceed the size of out.text, and the text must be complete, because the
// offsets are not updated by later appends.
void FinishNormalizedUrl(NormalizedUrl& out, uint32_t hostLength) {
    const auto n = static_cast<uint32_t>(out.text.size());
    out.hostLength = hostLength;
    out.wwwLength = hostLength >= 4 && out.text.compare(0, 4, "www.") == 0 ? 4 : 0;
    out.length = n;
    out.pathStart = n;
    if (n == hostLength) return;
    const bool slash_last = out.text.back() == '/';
    if (slash_last) out.length = n - 1;
    // For "h/" the path is empty, so pathStart is 1, equal to length; the general rule below would
    // put it at 2, past the end.
    if (n == hostLength + 1 && slash_last) {
        out.pathStart = hostLength;
        return;
    }
    // A query may follow the host directly: in h?q the path starts at the '?' itself.
    out.pathStart = out.text[hostLength] == '/' ? hostLength + 1 : hostLength;
}

void BuildNormalizedUrl(const ParsedURL& parsed, bool stopAtQuery, NormalizedUrl& out) {
    std::string_view host = parsed.host.view();
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    out.text.clear();
    AppendNormalizedHost(out.text, host);
    const auto hostLength = static_cast<uint32_t>(out.text.size());
    std::string_view rest = parsed.rest.view();
    while (rest.size() > 1 && rest[0] == '/' && rest[1] == '/') rest.remove_prefix(1);
    AppendNormalizedPath(out.text, rest, stopAtQuery);
    FinishNormalizedUrl(out, hostLength);
}

UrlKeyState::UrlKeyState() : context_(EVP_MD_CTX_new()) {
    if (!context_) throw std::bad_alloc();
}

UrlKeyState::~UrlKeyState() { EVP_MD_CTX_free(context_); }

uint64_t UrlKeyState::Key(std::string_view text) {
    unsigned char digest[16];
    unsigned int size = 0;
    // Each call initialises the context again, so an earlier key, even one that failed halfway,
    // has no effect on this one.
    if (EVP_DigestInit_ex(context_, Md5(), nullptr) != 1 || EVP_DigestUpdate(context_, text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(context_, digest, &size) != 1 || size != 16) {
        throw Error("MD5 failed");
    }
    uint32_t w[4];
    // Words are put together byte by byte, lowest first, so the key is the same on every byte
    // order. XOR then folds the 128 bits to 64.
    for (int i = 0; i < 4; ++i) {
        w[i] = static_cast<uint32_t>(digest[4 * i]) | static_cast<uint32_t>(digest[4 * i + 1]) << 8 |
               static_cast<uint32_t>(digest[4 * i + 2]) << 16 | static_cast<uint32_t>(digest[4 * i + 3]) << 24;
    }
    return static_cast<uint64_t>(w[3] ^ w[1]) << 32 | (w[2] ^ w[0]);
}

// Allocates a context on each call; loops over many texts should hold a UrlKeyState.
uint64_t UrlKey(std::string_view text) {
    UrlKeyState state;
    return state.Key(text);
}

}  // namespace um
