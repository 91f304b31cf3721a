/*
 * Parses mask text into symbols and expands a mask into the host and path parts that its trie keys
 * are built from. ParseMask comes first and brings wildcard runs into one form, which the
 * comparisons in PathParts rely on. ExpandKeys then cuts at the first slash and gives the rest to
 * PathParts.
 */
#include "um/mask_pattern.h"

#include <algorithm>

namespace um::db::mask {

void ParseMask(const uint8_t* text, size_t size, Symbols& out) {
    out.clear();
    for (size_t i = 0; i < size; ++i) {
        int32_t symbol;
        // A backslash makes the next byte literal; as the last byte it stands for itself.
        if (text[i] == '\\' && i + 1 < size) {
            symbol = static_cast<int8_t>(text[++i]);
        } else if (text[i] == '*') {
            symbol = STAR;
        } else if (text[i] == '?') {
            symbol = ANY;
        } else {
            symbol = static_cast<int8_t>(text[i]);
        }
        if (!out.empty() && out.back() == STAR) {
            if (symbol == STAR) continue;
            if (symbol == ANY) {
                out.back() = ANY;
                out.push_back(STAR);
                continue;
            }
        }
        out.push_back(symbol);
    }
}

namespace {

bool EndsWith(const Symbols& p, std::initializer_list<int32_t> tail) {
    return p.size() >= tail.size() && std::equal(tail.begin(), tail.end(), p.end() - tail.size());
}

Symbols Append(Symbols part, std::initializer_list<int32_t> tail) {
    part.insert(part.end(), tail);
    return part;
}

Symbols Prefix(const Symbols& p, size_t n) { return Symbols(p.begin(), p.begin() + n); }

std::vector<Symbols> PathParts(const Symbols& p) {
    const size_t n = p.size();
    const Symbols any{STAR};
    if (n == 0 || p == any || p == Symbols{kSlash}) return {any};
    if (n == 1) return {Append(p, {kSlash, STAR}), p};
    if (p.back() == kSlash) {
        if (p[n - 2] == STAR) return {p};
        const Symbols q = Prefix(p, n - 1);
        return {Append(q, {kSlash, STAR}), q};
    }
    if (n == 2 && p[0] == kSlash && p[1] == STAR) return {p, Symbols{}};
    if (n >= 3 && EndsWith(p, {kSlash, STAR})) {
        if (p[n - 3] == STAR) return {Prefix(p, n - 2)};
        return {p, Prefix(p, n - 2)};
    }
    if (p.back() == STAR) return {p};
    return {Append(p, {kSlash, STAR}), p};
}

}  // namespace

KeyExpansion ExpandKeys(const Symbols& s) {
    KeyExpansion keys;
    const auto slash = std::find(s.begin(), s.end(), kSlash);
    keys.host.assign(s.begin(), slash);
    Symbols& h = keys.host;
    // ".b.c" loses its dot, while "*.b.c" stays and adds the bare host "b.c", so the domain itself
    // matches too. Shorter hosts such as ".b" are left as they are.
    if (h.size() >= 3) {
        if (h[0] == kDot) {
            h.erase(h.begin());
        } else if (h[0] == STAR && h[1] == kDot) {
            keys.bare_host = Symbols(h.begin() + 2, h.end());
        }
    }
    if (slash == s.end()) {
        keys.paths = {Symbols{STAR}};
    } else {
        keys.paths = PathParts(Symbols(slash + 1, s.end()));
    }
    return keys;
}

}  // namespace um::db::mask
