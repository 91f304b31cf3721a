/*
 * Parse looks at the first delimiter, and for a colon also at what follows it, to decide whether
 * the text starts with a scheme or directly with an authority. Authority forms go through
 * ParseAuthority, which returns where the path begins, and the rest goes to
 * SplitPathQueryFragment; "mailto:" and other schemes without "//" skip the authority. The scheme
 * has to be stored before ParseAuthority runs, because a missing port is judged by it. Components
 * are stored as they are found, so after a UrlSyntaxError the output may be partly filled.
 */
#pragma once

// Splits a URL into its components without copying: every component is a range into the
// caller's text, which must outlive the result. One parser for 8-bit and UTF-16 text; units are
// compared as unsigned values, and only ASCII letters, digits and delimiters mean anything.

#include <stdexcept>
#include <type_traits>

namespace oxa::network {

class UrlSyntaxError : public std::logic_error {
public:
    explicit UrlSyntaxError(const char* message) : std::logic_error(message) {}
};

// Half-open range. A default one is a pair of null pointers and counts as empty, just like a
// component that is present but has no text.
template <typename C>
struct UrlRange {
    const C* first = nullptr;
    const C* last = nullptr;

    bool empty() const { return first == last; }
    size_t size() const { return static_cast<size_t>(last - first); }
};

template <typename C>
struct UrlComponents {
    UrlRange<C> scheme;
    UrlRange<C> userName;
    UrlRange<C> password;
    UrlRange<C> host;  // without the brackets of an IPv6 literal
    UrlRange<C> port;
    UrlRange<C> path;  // after an authority, without its first "/"
    UrlRange<C> query;
    UrlRange<C> fragment;
    bool emptyUserName = false;
    bool emptyPassword = false;
    bool emptyQuery = false;
    bool emptyFragment = false;
};

namespace url_messages {
inline constexpr char kNoAuthority[] = "No authority information or path present after URL scheme";
inline constexpr char kPasswordWithoutUser[] = "URL string can not contain password without a user name";
inline constexpr char kUserWithoutHost[] =
    "URL string con not contain user information without a host name or address";
inline constexpr char kUnclosedIpv6[] = "Host name is specified the IPv6 address, which is not closed by ']'";
inline constexpr char kColonWithoutPort[] =
    "If URL without scheme contains a colon after host it must contain a port after colon";
inline constexpr char kPortWithoutHost[] = "URL string can not contain port without a host name or address";
}  // namespace url_messages

template <typename C>
class UrlParser {
    static_assert(std::is_same_v<C, char> || std::is_same_v<C, char16_t>);
    using Unit = std::make_unsigned_t<C>;

public:
    // Fills what it finds into `out`, which the caller passes empty; throws UrlSyntaxError.
    static void Parse(const C* first, const C* last, UrlComponents<C>& out) {
        if (IsMailto(first, last)) {
            out.scheme = {first, first + 6};
            SplitPathQueryFragment(first + 7, last, out);
            return;
        }
        const C* delimiter = FindDelimiter(first, last);
        if (delimiter == last) {
            if (first == last)
                throw UrlSyntaxError(url_messages::kNoAuthority);
            return AuthorityStep(first, last, out);
        }
        // Another delimiter ahead of any colon means there is no scheme, as in "user@host:80" or
        // "/a?b".
        if (At(delimiter) != ':')
            return AuthorityStep(first, last, out);
        // The length test keeps both look-ahead reads inside the range.
        if (last - delimiter >= 3 && At(delimiter + 1) == '/' && At(delimiter + 2) == '/') {
            out.scheme = {first, delimiter};
            if (delimiter + 3 == last)
                throw UrlSyntaxError(url_messages::kNoAuthority);
            return AuthorityStep(delimiter + 3, last, out);
        }
        // A colon without "//" is ambiguous, so what follows decides. "localhost:8080/x" is host
        // and port; "host:" also comes this way, since AllDigits accepts an empty run, and
        // ParseAuthority then throws kColonWithoutPort.
        const C* next = FindDelimiter(delimiter + 1, last);
        if ((next == last || At(next) == '/') && AllDigits(delimiter + 1, next))
            return AuthorityStep(first, last, out);
        // "user:pass@host": the colon separates user and password.
        if (next != last && At(next) == '@')
            return AuthorityStep(first, last, out);
        // "urn:isbn:1" ends up here, with scheme "urn" and path "isbn:1".
        if (IsScheme(first, delimiter)) {
            out.scheme = {first, delimiter};
            SplitPathQueryFragment(delimiter + 1, last, out);
            return;
        }
        // Reached by "[::1]:80", for example: its first colon lies inside the brackets, and "["
        // cannot start a scheme.
        AuthorityStep(first, last, out);
    }

    // User information, host and port from the start of the range; returns where the path begins.
    static const C* ParseAuthority(const C* first, const C* last, UrlComponents<C>& out) {
        const C* path = first;
        if (first != last && IsPathStart(At(first))) {
            path = At(first) == '/' ? first + 1 : first;
        } else if (first != last) {
            const C* end = first;
            while (end != last && !IsPathStart(At(end)))
                ++end;
            const C* start = first;
            // The host starts after the last "@", and later pieces overwrite the user name:
            // "a@b@h" gives user "b" and host "h".
            for (const C* p = first; p != end; ++p) {
                if (At(p) == '@') {
                    UserInformation(start, p, out);
                    start = p + 1;
                }
            }
            const C* after_host = end;
            if (start != end) {
                // Colons inside the brackets belong to the address, so the search for the port
                // starts only after "]".
                if (At(start) == '[') {
                    const C* close = Find(start, end, ']');
                    if (close == end)
                        throw UrlSyntaxError(url_messages::kUnclosedIpv6);
                    out.host = {start + 1, close};
                    after_host = close + 1;
                } else {
                    after_host = Find(start, end, ':');
                    out.host = {start, after_host};
                }
            }
            if (after_host != end && At(after_host) == ':') {
                if (after_host + 1 == end && out.scheme.empty())
                    throw UrlSyntaxError(url_messages::kColonWithoutPort);
                // The port is taken as found; its characters are not checked for digits here.
                out.port = {after_host + 1, end};
            }
            if (out.host.empty() && !out.port.empty())
                throw UrlSyntaxError(url_messages::kPortWithoutHost);
            path = end != last && At(end) == '/' ? end + 1 : end;
        }
        if (out.host.empty() && !out.userName.empty())
            throw UrlSyntaxError(url_messages::kUserWithoutHost);
        return path;
    }

    static void SplitPathQueryFragment(const C* first, const C* last, UrlComponents<C>& out) {
        if (first == last)
            return;
        const C* question = Find(first, last, '?');
        const C* hash = Find(first, last, '#');
        // Find returns last when nothing matches, so the smaller pointer is the end of the path in
        // every combination.
        out.path = {first, question < hash ? question : hash};
        // A "?" after the "#" is part of the fragment: "a#b?c" has no query and the fragment
        // "b?c".
        if (question != last && question < hash) {
            out.query = {question + 1, hash};
            out.emptyQuery = out.query.empty();
        }
        if (hash != last) {
            out.fragment = {hash + 1, last};
            out.emptyFragment = out.fragment.empty();
        }
    }

private:
    // Without the cast, byte 0xE4 would compare as -28 instead of 228 where char is signed.
    static Unit At(const C* p) { return static_cast<Unit>(*p); }
    static bool IsDelimiter(Unit u) { return u == ':' || u == '?' || u == '/' || u == '@' || u == '#'; }
    static bool IsPathStart(Unit u) { return u == '/' || u == '?' || u == '#'; }
    static bool IsDigit(Unit u) { return u >= '0' && u <= '9'; }
    static bool IsLetter(Unit u) { return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z'); }

    static const C* Find(const C* first, const C* last, Unit u) {
        while (first != last && At(first) != u)
            ++first;
        return first;
    }
    // Returns last when there is no delimiter, so callers compare with last before reading the
    // unit.
    static const C* FindDelimiter(const C* first, const C* last) {
        while (first != last && !IsDelimiter(At(first)))
            ++first;
        return first;
    }
    static bool AllDigits(const C* first, const C* last) {
        for (; first != last; ++first) {
            if (!IsDigit(At(first)))
                return false;
        }
        return true;
    }
    // A letter, then letters, digits, "+", "-" or "."; an empty range is no scheme.
    static bool IsScheme(const C* first, const C* last) {
        if (first == last || !IsLetter(At(first)))
            return false;
        for (const C* p = first + 1; p != last; ++p) {
            const Unit u = At(p);
            if (!IsLetter(u) && !IsDigit(u) && u != '+' && u != '-' && u != '.')
                return false;
        }
        return true;
    }
    static bool IsMailto(const C* first, const C* last) {
        static constexpr char kName[] = "mailto";
        // Seven units are the name and its colon; the test also guards the read at index 6 and
        // Parse's step to first + 7.
        if (last - first < 7 || At(first + 6) != ':')
            return false;
        for (int i = 0; i < 6; ++i) {
            const Unit u = At(first + i);
            // Folds only ASCII capitals, so "MailTo:" matches too.
            if ((u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u) != static_cast<Unit>(kName[i]))
                return false;
        }
        return true;
    }

    static void AuthorityStep(const C* first, const C* last, UrlComponents<C>& out) {
        // When nothing follows the authority, path, query and fragment keep their null ranges.
        const C* path = ParseAuthority(first, last, out);
        if (path != last)
            SplitPathQueryFragment(path, last, out);
    }

    // The piece [first, at) before an "@".
    static void UserInformation(const C* first, const C* at, UrlComponents<C>& out) {
        const C* colon = Find(first, at, ':');
        out.userName = {first, colon};
        if (out.userName.empty())
            out.emptyUserName = true;
        if (colon != at) {
            out.password = {colon + 1, at};
            if (colon + 1 == at)
                out.emptyPassword = true;
        }
        // ":pw@h" is rejected, while ":@h" passes with both empty flags set.
        if (out.userName.empty() && !out.password.empty())
            throw UrlSyntaxError(url_messages::kPasswordWithoutUser);
    }
};

}  // namespace oxa::network
