#include "internal/url/url_analyzer.h"

#include "ap/error.h"
#include "internal/url/url_chars.h"
#include "internal/url/url_db.h"

namespace ap {

namespace url {

namespace {

constexpr auto IsAlpha = IsAsciiAlpha;
constexpr auto IsDigit = IsAsciiDigit;
bool IsHex(char c) { return HexDigit(c) >= 0; }

const char* Scan(const char* p, const char* end, std::string_view stops) {
    while (p < end && stops.find(*p) == std::string_view::npos) ++p;
    return p;
}

}  // namespace

ParsedUrl ParseUrl(std::string_view link) {
    const char* const begin = link.data();
    const char* const end = begin + link.size();
    ParsedUrl r;
    for (Range* range : {&r.scheme, &r.authority, &r.userInfo, &r.host, &r.port, &r.rest}) *range = {end, end};

    // [[scheme] ":" "/"*]: a scheme without ":" stays recorded, the position goes back.
    const char* p = begin;
    const char* q = p;
    if (q < end && IsAlpha(*q)) {
        for (++q; q < end && (IsAlpha(*q) || IsDigit(*q) || *q == '+' || *q == '-'); ++q)
            if (*q == '+' || *q == '-') r.flags |= kSchemePunctuation;
        r.scheme = {p, q};
    }
    if (q < end && *q == ':') {
        r.flags |= kSchemeSeparator;
        for (++q; q < end && *q == '/'; ++q) ++r.slashCount;
        p = q;
    }
    r.authority.begin = p;

    // [userInfo "@"]
    q = Scan(p, end, "/?#@");
    r.userInfo = {p, q};
    if (q < end && *q == '@') {
        r.flags |= kUserInfo;
        p = q + 1;
    }

    // "[" any but "]" "]", or else any but "/?#:"
    q = nullptr;
    if (p < end && *p == '[') {
        const char* close = Scan(p + 1, end, "]");
        if (close < end) q = close + 1;
    }
    if (!q) q = Scan(p, end, "/?#:");
    r.host = {p, q};
    p = q;

    if (p < end && *p == ':') {
        r.flags |= kPort;
        q = Scan(p + 1, end, "/?#");
        r.port = {p + 1, q};
        for (const char* d = p + 1; d < q; ++d)
            if (!IsDigit(*d)) r.flags |= kPortNotDigits;
        p = q;
    }
    r.authority.end = p;
    r.rest = {p, end};
    return r;
}

void CheckIpv4Host(ParsedUrl& parsed) {
    const char* p = parsed.host.begin;
    const char* const end = parsed.host.end;
    bool exotic = false;
    uint64_t values[4];
    size_t count = 0;
    // component ("." component)*; a component is decimal, "0x" hexadecimal or "0" octal.
    for (;;) {
        const char* q = p;
        uint64_t value = 0;
        bool overflow = false;
        const auto add = [&](unsigned base, unsigned digit) {
            value = value * base + digit;
            if (value > 0xFFFFFFFFu) overflow = true;
        };
        if (q < end && *q >= '1' && *q <= '9') {
            for (; q < end && IsDigit(*q); ++q) add(10, static_cast<unsigned>(*q - '0'));
        } else if (end - q >= 3 && q[0] == '0' && q[1] == 'x' && IsHex(q[2])) {
            exotic = true;
            for (q += 2; q < end && IsHex(*q); ++q)
                add(16, static_cast<unsigned>(HexDigit(*q)));
        } else if (q < end && *q == '0') {
            exotic = true;
            for (++q; q < end && *q >= '0' && *q <= '7'; ++q) add(8, static_cast<unsigned>(*q - '0'));
        } else {
            break;
        }
        if (count == 4) return;  // a fifth component
        if (overflow) return;
        values[count++] = value;
        p = q;
        if (p + 1 < end && *p == '.' && (IsDigit(p[1]))) {
            ++p;
            continue;
        }
        break;
    }
    if (count == 0 || p != end) return;
    static constexpr uint64_t kLast[] = {0xFFFFFFFFu, 0xFFFFFF, 0xFFFF, 0xFF};
    for (size_t i = 0; i + 1 < count; ++i)
        if (values[i] > 255) return;
    if (values[count - 1] > kLast[count - 1]) return;
    parsed.flags |= kIpv4Host;
    if (exotic || count != 4) parsed.flags |= kIpv4Unusual;
}

}  // namespace url

namespace {

class UrlAnalyzerImpl : public UrlAnalyzer {
public:
    explicit UrlAnalyzerImpl(FileSystemI& container) { db_.LoadPatsV5(container, false); }

    void Analyze(std::string_view url, UrlParts& parts) const override {
        url::ParsedUrl parsed = url::ParseUrl(url);
        if (parsed.rest.end != url.data() + url.size()) parsed.flags |= url::kParseFailed;
        if (parsed.flags & url::kParseFailed) ThrowError("url parse error");
        url::CheckIpv4Host(parsed);
        parts.scheme.assign(parsed.scheme.view());
        parts.host.assign(parsed.host.view());
        const std::string_view rest = parsed.rest.view();
        const size_t question = rest.find('?');
        parts.path.assign(rest.substr(0, question));
        if (question != std::string_view::npos) parts.query.assign(rest.substr(question + 1));
        const url::AnalyzeResult result = db_.analyze(parsed);
        parts.hostMix = result.hostMix;
        parts.imageLink = result.imageLink;
        const double rating = result.rating;
        if (rating >= 0.9) {
            parts.whiteListed = 1;
            parts.whiteId = result.whiteId;
        } else if (rating <= -0.74) {
            parts.patternMatched = 1;
            parts.rating = -result.rating;
            for (const auto& score : result.scores) parts.patternIds.insert(score.second);
        }
        parts.ipHost = (parsed.flags & url::kIpv4Host) ? 1 : 0;
    }

private:
    url::UrlDB db_;
};

}  // namespace

std::shared_ptr<UrlAnalyzer> CreateUrlAnalyzer(FileSystemI& container) {
    return std::make_shared<UrlAnalyzerImpl>(container);
}

}  // namespace ap
