/*
 * Finds the host in URL-like text and reduces it to its domain, the part under a known suffix. The
 * text is first cut to the host's range, then percent-decoded into scratch memory, converted to
 * ASCII if a context is given, and cleaned up in the caller's host buffer. From there the domain
 * is picked with the help of the suffix lists, which are indexed once and shared by later calls.
 * The result is the domain's length, or 0 when there is none.
 */
#include "ExtractUrlHost.h"

#include <string.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "domain_suffixes.h"
#include "transcode_interface.h"

namespace {

const char* const kSchemes[] = {"HTTP", "MAILTO", "FTP", "NEWS", "HTTPS", "NNTP",
                                "FTPS", "TELNET", "GOPHER", "WAIS", "FILE", "PROSPERO"};

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || is_digit(c); }
// The zero byte is excluded because strchr would find the set's own terminator.
bool one_of(char c, const char* set) { return c != '\0' && strchr(set, c) != nullptr; }

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Clearing bit 0x20 turns "http" into "HTTP" to match the table. This works for letters only, and
// the caller passes nothing else. Copying at most 15 characters keeps the write inside the array;
// longer names are refused.
bool known_scheme(const char* letters, size_t count) {
    char upper[16];
    const size_t n = std::min<size_t>(count, 15);
    for (size_t i = 0; i < n; ++i) upper[i] = static_cast<char>(letters[i] & ~0x20);
    if (count > 15) return false;
    for (const char* scheme : kSchemes) {
        if (strlen(scheme) == n && memcmp(scheme, upper, n) == 0) return true;
    }
    return false;
}

bool ends_with(const char* text, size_t length, const char* suffix) {
    const size_t n = strlen(suffix);
    // The length test comes first, so the comparison does not start before the text.
    return n <= length && memcmp(text + length - n, suffix, n) == 0;
}

// Every suffix that ends a host ends with the host's last label, so the lists are searched by
// that label: the top-level list as a sorted set, the second-level list grouped by last label in
// its own order, which keeps the first match the one that decides.
struct SuffixIndex {
    // These views point into the suffix tables; no text is copied.
    std::string_view top[std::size(kTopLevelSuffixes)];
    std::pair<std::string_view, uint16_t> second[std::size(kSecondLevelSuffixes)];  // last label, index

    SuffixIndex() {
        for (size_t i = 0; i < std::size(kTopLevelSuffixes); ++i) top[i] = kTopLevelSuffixes[i];
        std::sort(std::begin(top), std::end(top));
        for (size_t i = 0; i < std::size(kSecondLevelSuffixes); ++i) {
            const std::string_view suffix = kSecondLevelSuffixes[i];
            // A suffix ".co.uk" is filed under ".uk". Each entry must contain a dot, since substr
            // throws on the npos that rfind would return.
            second[i] = {suffix.substr(suffix.rfind('.')), static_cast<uint16_t>(i)};
        }
        // Pairs sort by label and then by index, so entries with the same label stay in list
        // order.
        std::sort(std::begin(second), std::end(second));
    }
};

const SuffixIndex& suffix_index() {
    // Built on the first call; the language guarantees a single initialization even if threads
    // arrive together.
    static const SuffixIndex index;
    return index;
}

// The last label with its dot, empty when the text has no dot.
std::string_view last_label(const char* text, size_t length) {
    const std::string_view view(text, length);
    const size_t dot = view.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : view.substr(dot);
}

// Clears only the domain and leaves the host buffer untouched, unlike fail, which empties both.
uint64_t no_host(char* domain, uint64_t domain_size) {
    if (domain_size != 0) domain[0] = '\0';
    return 0;
}

uint64_t fail(char* domain, uint64_t domain_size, char* host, uint64_t host_size) {
    if (domain_size != 0) domain[0] = '\0';
    if (host_size != 0) host[0] = '\0';
    return 0;
}

// Finds where the host lies in the text; false when the text has none.
bool locate_host(const char* text, uint64_t length, uint64_t* start, uint64_t* end) {
    uint64_t pos = 0;
    while (pos < length) {
        if (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '"') {
            ++pos;
        } else if (text[pos] == '3' && pos + 1 < length && (text[pos + 1] == 'D' || text[pos + 1] == 'd')) {
            pos += 2;
        } else {
            break;
        }
    }
    if (pos >= length) return false;

    uint64_t letters = 0;
    while (pos + letters < length && is_letter(text[pos + letters])) ++letters;
    const uint64_t after = pos + letters;
    bool skip_separators = false;
    if (after < length && text[after] == ':') {
        // A letter run directly before a colon must be a known scheme, so "localhost:80" is
        // refused here. In "a.example:80" the run ends at the dot and the colon is left to the
        // port handling below.
        if (letters == 0 || !known_scheme(text + pos, letters)) return false;
        pos = after + 1;
        skip_separators = true;
    } else if (after + 1 < length && text[after] == '/' && text[after + 1] == '/') {
        pos = after + 2;
        skip_separators = true;
    }
    if (skip_separators) {
        while (pos < length && (text[pos] == '/' || text[pos] == ':' || text[pos] == '\\')) ++pos;
        // Nothing but separators followed the scheme.
        if (pos >= length) return false;
    }

    const uint64_t host_start = pos;
    uint64_t i = pos;
    while (i < length && text[i] != '\0' && !one_of(text[i], " #;?\\/:@")) ++i;
    uint64_t at = length;  // the "@" that ends user information, if any
    if (i < length && text[i] == ':') {
        uint64_t j = i + 1;
        while (j < length && text[j] != '\0' && !one_of(text[j], " /;\\@")) ++j;
        if (j < length && text[j] == '@') {
            // ":@" with neither user nor password is refused, as is a leading "@" below.
            if (i == host_start && j == i + 1) return false;
            at = j;
        }
    } else if (i < length && text[i] == '@') {
        if (i == host_start) return false;
        at = i;
    }
    if (at == length) {
        *start = host_start;
        *end = i;
    } else {
        // After user information the host runs to the next delimiter, here including a port's
        // colon.
        uint64_t k = at + 1;
        while (k < length && text[k] != '\0' && !one_of(text[k], " #/:;?\\")) ++k;
        *start = at + 1;
        *end = k;
    }
    // An empty range counts as no host, as in "user@/x".
    return *end > *start;
}

}  // namespace

// Position is the number of characters to look at, not an index of a dot. A text that is nothing
// but its last label, such as ".com", gives 0 because no name precedes the suffix.
int EndsWithKnownTld(const char* text, size_t position) {
    const std::string_view label = last_label(text, position);
    if (label.empty() || label.size() >= position) return 0;
    const SuffixIndex& index = suffix_index();
    return std::binary_search(std::begin(index.top), std::end(index.top), label) ? 1 : 0;
}

uint64_t ExtractUrlHost(const VEXAllocator* allocator, const dynamic_context_t* context, const char* text,
                        uint64_t length, char* domain, uint64_t domain_size, char* host, uint64_t host_size) {
    // On these early returns neither output buffer is written.
    if (domain == nullptr || host == nullptr || length == 0 || text == nullptr) return 0;
    transcode_interface* codepages = nullptr;
    // Without a context the host is used as decoded. A context that lacks the transcoding
    // interface ends the call with 0.
    if (context != nullptr) {
        codepages = reinterpret_cast<transcode_interface*>(context_find_interface(context, TRANSCODE_INTERFACE_ID));
        if (codepages == nullptr) return 0;
    }

    uint64_t start = 0, end = 0;
    if (!locate_host(text, length, &start, &end)) return no_host(domain, domain_size);
    if (host_size == 0) return fail(domain, domain_size, host, host_size);

    char* scratch = static_cast<char*>(VEXMalloc(allocator, host_size));
    if (scratch == nullptr) return fail(domain, domain_size, host, host_size);
    uint64_t decoded = 0;
    for (uint64_t i = start; i < end; ++i) {
        char c = text[i];
        // Both digits must lie inside the host; otherwise the percent sign stays as it is. "%2E"
        // becomes 2 << 4 | 14 = 0x2E, a dot. Decoding comes after the range is fixed, so a decoded
        // slash does not end the host but is dealt with by the tail cleanup.
        if (c == '%' && i + 2 < end && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            c = static_cast<char>(hex_value(text[i + 1]) << 4 | hex_value(text[i + 2]));
            i += 2;
        }
        if (decoded < host_size) scratch[decoded] = c;
        // Counts on past the end of scratch, so the check after the loop can tell that the host
        // did not fit.
        ++decoded;
    }
    if (decoded >= host_size) {
        VEXFree(allocator, scratch);
        return fail(domain, domain_size, host, host_size);
    }
    uint64_t host_length;
    if (codepages != nullptr) {
        const int converted = codepages->IdnToAscii(allocator, scratch, static_cast<int>(decoded), host, host_size);
        VEXFree(allocator, scratch);
        // The length must stay below host_size because the terminator is written right behind it.
        if (converted <= 0 || static_cast<uint64_t>(converted) >= host_size)
            return fail(domain, domain_size, host, host_size);
        host_length = static_cast<uint64_t>(converted);
        host[host_length] = '\0';
    } else {
        memcpy(host, scratch, decoded);
        host[decoded] = '\0';
        host_length = decoded;
        VEXFree(allocator, scratch);
    }

    // Removes one trailing dot, so "a.example." and "a.example" give the same result.
    if (host_length > 0 && host[host_length - 1] == '.') host[--host_length] = '\0';
    // Must precede the tail scan, which accepts lower-case letters only.
    for (uint64_t i = 0; i < host_length; ++i) {
        if (host[i] >= 'A' && host[i] <= 'Z') host[i] = static_cast<char>(host[i] + 0x20);
    }

    // Keep the longest clean tail: letters, digits, hyphens and single dots.
    uint64_t keep = 0;
    // Scans backwards and stops at the first character that cannot belong to a host name:
    // "a/b.example" keeps "b.example", and "a..b.c" keeps "b.c". The loop after it drops leading
    // dots and hyphens.
    for (uint64_t i = host_length; i > 0; --i) {
        const char c = host[i - 1];
        if (is_lower_alnum(c) || c == '-') continue;
        if (c == '.' && !(i >= 2 && host[i - 2] == '.')) continue;
        keep = i;
        break;
    }
    while (keep < host_length && !is_lower_alnum(host[keep])) ++keep;
    // The extra byte moves the terminator along.
    memmove(host, host + keep, host_length - keep + 1);
    host_length -= keep;
    if (host_length >= 4 && memcmp(host, "www.", 4) == 0) {
        memmove(host, host + 4, host_length - 4 + 1);
        host_length -= 4;
    }
    if (host_length == 0) return fail(domain, domain_size, host, host_size);

    uint64_t dots = 0;
    bool numeric = true;
    for (uint64_t i = 0; i < host_length; ++i) {
        if (host[i] == '.') {
            ++dots;
        } else if (!is_digit(host[i])) {
            numeric = false;
        }
    }
    // Four groups of digits are an IPv4 address, which has no suffix to look up, so the whole host
    // becomes the domain.
    if (numeric && dots == 3) {
        if (host_length >= domain_size) return fail(domain, domain_size, host, host_size);
        memcpy(domain, host, host_length + 1);
        return host_length;
    }

    // Two labels unless a second-level suffix matches: "x.a.example" gives "a.example".
    uint64_t labels = 2;
    const std::string_view label = last_label(host, host_length);
    if (!label.empty()) {
        const SuffixIndex& index = suffix_index();
        // Index 0 is the smallest in a pair, so the search lands on the first entry with this
        // label.
        auto candidate = std::lower_bound(std::begin(index.second), std::end(index.second),
                                          std::make_pair(label, uint16_t{0}));
        for (; candidate != std::end(index.second) && candidate->first == label; ++candidate) {
            const char* suffix = kSecondLevelSuffixes[candidate->second];
            if (ends_with(host, host_length, suffix)) {
                // The dots in a suffix equal its labels, and one more is needed for the name:
                // ".co.uk" gives 3, so "a.b.co.uk" yields "b.co.uk".
                labels = 1 + static_cast<uint64_t>(std::count(suffix, suffix + strlen(suffix), '.'));
                break;
            }
        }
    }
    uint64_t domain_start = 0;
    uint64_t counted = 0;
    for (uint64_t i = host_length; i > 0; --i) {
        // Counts dots from the right; the domain starts behind the one that reaches the wanted
        // number. With fewer dots the start stays 0 and the whole host is taken.
        if (host[i - 1] != '.' || ++counted != labels) continue;
        domain_start = i - 1 == 0 ? 0 : i;
        break;
    }
    const uint64_t domain_length = host_length - domain_start;
    if (domain_length >= domain_size) return fail(domain, domain_size, host, host_size);
    const char* d = host + domain_start;

    // Turns away text that only resembles a domain: no dot, a last label of one letter, a final
    // digit, an image file name such as "photo.jpg", or an ending missing from the top-level list.
    // The host is then cleared as well.
    const bool bad = strstr(d, "..") != nullptr ||
                     (domain_length >= 2 && d[domain_length - 2] == '.' && d[domain_length - 1] >= 'a' &&
                      d[domain_length - 1] <= 'z') ||
                     d[0] == '.' || memchr(d, '.', domain_length) == nullptr ||
                     (domain_length > 3 && (ends_with(d, domain_length, ".jpg") || ends_with(d, domain_length, ".png") ||
                                            ends_with(d, domain_length, ".gif"))) ||
                     (domain_length > 4 && ends_with(d, domain_length, ".jpeg")) || is_digit(d[domain_length - 1]) ||
                     EndsWithKnownTld(d, domain_length) == 0;
    if (bad) return fail(domain, domain_size, host, host_size);
    memcpy(domain, d, domain_length + 1);
    return domain_length;
}
