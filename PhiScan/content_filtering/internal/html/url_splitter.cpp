/*
 * Cuts a URL at its separators, stores the pieces by index and joins them again. Split finds the
 * scheme, SplitRest handles the authority and path, and SetRequestAndAnchor takes the tail, which
 * Resolve also uses for a reference. A bit mask kept beside the texts tells an empty part from a
 * missing one, and Compose goes by that mask. Resolve builds a joined path and leaves it to
 * NormalizeUrlPath to remove the dot segments.
 */
#include "url_splitter.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace ap {

namespace {

constexpr auto npos = std::string::npos;

size_t FirstOf(size_t a, size_t b) { return std::min(a, b); }

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    for (size_t hit; (hit = text.find(from, at)) != npos; at = hit + from.size()) {
        out.append(text, at, hit - at);
        out += to;
    }
    out.append(text, at, npos);
    text.swap(out);
}

}  // namespace

// The index must be below kParts; it is not checked here.
void UrlSplitter::Set(uint32_t index, std::string value) {
    parts_[index] = std::move(value);
    present_ |= 1u << index;
}

UrlSplitter UrlSplitter::Split(const std::string& url) {
    UrlSplitter s;
    const size_t scheme = url.find("://");
    const size_t slash = url.find('/');
    const size_t question = url.find('?');
    const size_t hash = url.find('#');
    if (scheme == npos || scheme >= FirstOf(slash, FirstOf(question, hash))) {
        s.SplitRest(url, slash, question, hash, url);
        return s;
    }
    s.Set(SCHEME, url.substr(0, scheme));
    const size_t start = scheme + 3;
    const std::string rest = url.substr(start);
    const auto shift = [&](size_t pos) { return pos == npos ? npos : pos - start; };
    s.SplitRest(rest, rest.find('/'), shift(question), shift(hash), url);
    return s;
}

void UrlSplitter::SplitRest(const std::string& rest, size_t slash, size_t question, size_t hash,
                            const std::string& url) {
    const size_t q = FirstOf(question, hash);
    const size_t authorityEnd = std::min({slash, q, rest.size()});
    const std::string authority = rest.substr(0, authorityEnd);
    std::string hostPort = authority;
    if (const size_t at = authority.find('@'); at != npos) {
        const std::string info = authority.substr(0, at);
        const size_t colon = info.find(':');
        Set(USER, info.substr(0, colon));
        if (colon != npos) Set(PASS, info.substr(colon + 1));
        hostPort = authority.substr(at + 1);
    }
    const size_t colon = hostPort.find(':');
    Set(HOST, hostPort.substr(0, colon));
    if (colon != npos) {
        const std::string port = hostPort.substr(colon + 1);
        const char* first = port.data();
        const char* last = port.data() + port.size();
        // from_chars takes no '+', so one is stepped over: "+80" reads as 80. In "+-5" it stays
        // and makes the parse fail.
        if (first != last && *first == '+' && last - first > 1 && first[1] != '-') ++first;
        int16_t value = 0;
        const auto [end, error] = std::from_chars(first, last, value);
        if (port.empty() || first == last || error != std::errc() || end != last)
            throw std::runtime_error("Invalid port in url: " + url);
        port_ = static_cast<uint16_t>(value);
        Set(PORT, port);
    }
    if (authorityEnd >= rest.size()) return;
    if (rest[authorityEnd] == '/') {
        const size_t pathEnd = std::min(q, rest.size());
        Set(PATH, rest.substr(authorityEnd, pathEnd - authorityEnd));
        SetRequestAndAnchor(rest, pathEnd);
    } else {
        SetRequestAndAnchor(rest, authorityEnd);
    }
}

// `from` is at a '?', a '#' or the end.
void UrlSplitter::SetRequestAndAnchor(const std::string& text, size_t from) {
    if (from >= text.size()) return;
    const size_t hash = text.find('#', from);
    // In "?a=1#top" from 0 the '#' is at 4, so the request is the 3 characters after the '?'. A
    // lone '?' stores an empty but present request, which Compose writes back.
    if (text[from] == '?') Set(REQUEST, text.substr(from + 1, hash == npos ? npos : hash - from - 1));
    if (hash != npos) Set(ANCHOR, text.substr(hash + 1));
}

std::string UrlSplitter::Compose() const {
    std::string out = Has(SCHEME) ? parts_[SCHEME] : "http";
    out += "://";
    if (Has(USER)) {
        out += parts_[USER];
        if (Has(PASS)) out += ":" + parts_[PASS];
        out += "@";
    }
    if (Has(HOST)) out += parts_[HOST];
    // Written from the number, not from the stored text, so "0080" comes out as 80.
    if (Has(PORT)) out += ":" + std::to_string(port_);
    if (Has(PATH)) out += parts_[PATH];
    if (Has(REQUEST)) out += "?" + parts_[REQUEST];
    if (Has(ANCHOR)) out += "#" + parts_[ANCHOR];
    return out;
}

std::string UrlSplitter::Part(uint32_t index) const {
    if (index == PORT) return std::to_string(port_);
    return index < kParts ? parts_[index] : std::string();
}

void UrlSplitter::NormalizePath() { NormalizeUrlPath(parts_[PATH]); }

void NormalizeUrlPath(std::string& path) {
    ReplaceAll(path, "/./", "/");
    ReplaceAll(path, "//", "/");
    if (path.starts_with("./"))
        path.erase(0, 1);
    else if (path.starts_with("../"))
        path.erase(0, 2);
    for (size_t hit; (hit = path.find("/../")) != npos;) {
        if (hit == 0) {
            path.erase(0, 3);
            continue;
        }
        // In "/dir/page.html/../x.png" the hit is 14 and the '/' before it is 4, so 13 characters
        // go and "/dir/x.png" is left.
        const size_t before = path.rfind('/', hit - 1);
        // Keep up to that '/' and go on with the '/' that ends "/../".
        const size_t keep = before == npos ? 0 : before;
        path.erase(keep, hit + 3 - keep);
    }
}

void UrlSplitter::ResolvePath(const std::string& ref) {
    std::string& path = parts_[PATH];
    if (ref.starts_with("/")) {
        path = ref;
    } else if (ref.starts_with("../") || ref == "..") {
        path += "/" + ref;
    } else {
        const std::string rel = ref.starts_with("./") ? ref : "./" + ref;
        // The "/." and the "./" of rel join into "/../", which drops the last segment on
        // normalising: "/dir/page.html" with "x.png" becomes "/dir/page.html/../x.png". After a
        // trailing '/' only "./" is added, so the directory stays.
        if (path.empty() || path.back() != '/') path += "/.";
        path += rel;
    }
    NormalizePath();
}

void UrlSplitter::Resolve(const std::string& ref) {
    if (ref.empty()) return;
    if (ref.front() == '#') {
        Set(ANCHOR, ref.substr(1));
        return;
    }
    // ResolvePath writes the path text without setting its bit, so the bit is set here.
    if (!Has(PATH)) Set(PATH, "/");
    // Part returns a text without looking at its bit, so text and bit are cleared together.
    parts_[REQUEST].clear();
    parts_[ANCHOR].clear();
    present_ &= ~((1u << REQUEST) | (1u << ANCHOR));
    const size_t q = ref.find_first_of("?#");
    if (q == npos) {
        ResolvePath(ref);
        return;
    }
    if (q > 0) ResolvePath(ref.substr(0, q));
    SetRequestAndAnchor(ref, q);
}

void UrlSplitter::Dump(std::ostream& out) const {
    static const char* const kLabels[kParts] = {"SCHEME", "USER", "PASS", "HOST", "PORT", "PATH", "REQUEST", "ANCHOR"};
    for (uint32_t i = 0; i < kParts; ++i) out << kLabels[i] << '\t' << Has(i) << '\t' << Part(i) << '\n';
    out << Compose() << '\n';
}

}  // namespace ap
