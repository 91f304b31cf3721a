/*
 * Parses a URL given as code points and rebuilds it in canonical form, component by component.
 * UrlStorage::Parse runs a Parser, a one-pass state machine that hands a component to
 * UrlStorage::HandOver once its end is known. HandOver sends it through CanonicalizeComponent,
 * which applies the host or path steps, then decodes escapes and folds case, and appends the
 * result to the stored text. Components must therefore arrive in URL order, and their ranges are
 * offsets into that text. Case folding and hex lookup share one global table set; until
 * UrlTablesStartup has built it, ToLowerCodePoint leaves its argument unchanged.
 */
#include "urlnorm.h"

#include <algorithm>
#include <locale>
#include <memory>

#include "punycode.h"

namespace netweave::url {

// ---- Tables ----

namespace {

constexpr CodePoint kFirstRangeEnd = 0x2CF2;  // U+0000 to U+2CF2
constexpr CodePoint kSecondBegin = 0xA640;    // U+A640 to U+A7AA
constexpr CodePoint kSecondEnd = 0xA7AA;
constexpr CodePoint kThirdBegin = 0xFF21;  // U+FF21 to U+FF3A
constexpr CodePoint kThirdEnd = 0xFF3A;
constexpr size_t kFirstCount = kFirstRangeEnd + 1;
constexpr size_t kSecondCount = kSecondEnd - kSecondBegin + 1;
constexpr size_t kThirdCount = kThirdEnd - kThirdBegin + 1;
// The three ranges lie end to end in one array of 11507 + 363 + 26 entries. The literal offsets in
// ToLowerCodePoint depend on these sizes, so changing a bound means recomputing them.
static_assert(kFirstCount + kSecondCount + kThirdCount == 11896);

struct Tables {
    std::locale locale;
    std::unique_ptr<CodePoint[]> lower;
    uint8_t ascii_lower[128];
    uint8_t hex[128];
};

// A plain pointer without a lock: startup and shutdown delete the old tables, so neither may run
// while another thread is using these functions.
Tables* g_tables = nullptr;

const std::ctype<wchar_t>& WideCtype() { return std::use_facet<std::ctype<wchar_t>>(g_tables->locale); }

}  // namespace

void UrlTablesStartup() {
    auto tables = std::make_unique<Tables>();
    // A copy of the global locale at this moment; later changes to the global locale have no
    // effect until the next startup.
    tables->locale = std::locale();
    for (int i = 0; i < 128; ++i) {
        tables->ascii_lower[i] = static_cast<uint8_t>(i >= 'A' && i <= 'Z' ? i + 32 : i);
        // 127 marks a non-digit. It exceeds 15 and both number bases, so one comparison in the
        // callers refuses it.
        tables->hex[i] = static_cast<uint8_t>(i >= '0' && i <= '9'   ? i - '0'
                                              : i >= 'A' && i <= 'F' ? i - 'A' + 10
                                              : i >= 'a' && i <= 'f' ? i - 'a' + 10
                                                                     : 127);
    }
    tables->lower.reset(new CodePoint[kFirstCount + kSecondCount + kThirdCount]);
    const auto& ctype = std::use_facet<std::ctype<wchar_t>>(tables->locale);
    size_t at = 0;
    const auto fill = [&](CodePoint first, CodePoint last) {
        for (CodePoint c = first; c <= last; ++c) {
            tables->lower[at++] = static_cast<CodePoint>(ctype.tolower(static_cast<wchar_t>(c)));
        }
    };
    // The order of the fills must match the offsets used for lookup: first range, second, third.
    fill(0, kFirstRangeEnd);
    fill(kSecondBegin, kSecondEnd);
    fill(kThirdBegin, kThirdEnd);
    // The old set goes only after the new one is complete, so an exception while building leaves
    // the previous tables in place.
    delete g_tables;
    g_tables = tables.release();
}

void UrlTablesShutdown() {
    delete g_tables;
    g_tables = nullptr;
}

CodePoint ToLowerCodePoint(CodePoint c) {
    if (!g_tables) return c;
    if (c <= kFirstRangeEnd) return g_tables->lower[c];
    // 31053 is 0xA640 - 11507, which puts U+A640 right behind the first range.
    if (c >= kSecondBegin && c <= kSecondEnd) return g_tables->lower[c - 31053];
    // 53443 is 0xFF21 - (11507 + 363), which puts U+FF21 right behind the second range.
    if (c >= kThirdBegin && c <= kThirdEnd) return g_tables->lower[c - 53443];
    // Code points of the basic plane between the ranges are returned unfolded, with no locale
    // call.
    if (c <= 0xFFFF) return c;
    return static_cast<CodePoint>(WideCtype().tolower(static_cast<wchar_t>(c)));
}

uint8_t AsciiLower(uint8_t byte) {
    if (byte >= 128) return byte;
    // Unlike ToLowerCodePoint, this and HexDigitValue compute the answer when the tables are
    // absent, so their results do not depend on startup.
    return g_tables ? g_tables->ascii_lower[byte] : static_cast<uint8_t>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte);
}

uint8_t HexDigitValue(uint8_t byte) {
    if (byte >= 128) return 127;
    if (g_tables) return g_tables->hex[byte];
    if (byte >= '0' && byte <= '9') return byte - '0';
    if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
    if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
    return 127;
}

// ---- Escapes ----

namespace {

int Hex(CodePoint c) { return c < 128 ? HexDigitValue(static_cast<uint8_t>(c)) : 127; }

// The byte of an escape at `at`, or -1.
int EscapeByte(const CodePoint* at, uint64_t remaining) {
    if (remaining < 3 || at[0] != '%') return -1;
    const int high = Hex(at[1]);
    const int low = Hex(at[2]);
    if (high > 15 || low > 15) return -1;
    return high * 16 + low;
}

// These stay escaped when the caller asks to keep reserved characters. '#', '%', '&', '=' and '?'
// are not listed because DecodeEscape keeps them escaped in either case.
bool IsReserved(int b) {
    switch (b) {
        case ' ': case '!': case '$': case '\'': case '(': case ')': case '*': case '+': case ',': case '/':
        case ':': case ';': case '@': case '[': case ']':
            return true;
        default:
            return false;
    }
}

}  // namespace

// Looks at the text starting at a '%' and reports either one decoded value or how many code points
// to copy unchanged; count is what the caller consumes in both cases. %41 gives 'A' with count 3,
// a '%' without two hex digits gives a copy of 1. The count is never 0 for a non-empty rest, which
// keeps the caller's loop moving.
Escape DecodeEscape(const CodePoint* at, uint64_t remaining, bool keep_reserved) {
    const auto copy = [](uint64_t count) { return Escape{false, 0, count}; };
    const int b = EscapeByte(at, remaining);
    if (b < 0) return copy(1);
    if (b < 0x80) {
        // Decoding these would put control characters into the text or create a delimiter that was
        // not there: %3F turned into '?' would look like the start of a query.
        const bool never = b < 0x20 || b == 0x7F || b == '#' || b == '%' || b == '&' || b == '=' || b == '?';
        if (never || (keep_reserved && IsReserved(b))) return copy(3);
        return {true, static_cast<CodePoint>(b), 3};
    }
    if ((b & 0xE0) == 0xC0 || (b & 0xF0) == 0xE0) {
        // Two or three escapes of three characters each form the sequence: %C3%A9 takes 6 and
        // gives U+00E9.
        const uint64_t needed = (b & 0xE0) == 0xC0 ? 6 : 9;
        if (remaining < needed) return copy(remaining);
        auto value = static_cast<CodePoint>(b & ((b & 0xE0) == 0xC0 ? 0x1F : 0x0F));
        for (uint64_t k = 3; k < needed; k += 3) {
            const int next = EscapeByte(at + k, remaining - k);
            // The whole stretch is copied, including escapes that could be decoded by themselves:
            // %C3%41 stays as it is, because %41 is no continuation byte.
            if (next < 0 || (next & 0xC0) != 0x80) return copy(needed);
            value = (value << 6) | static_cast<CodePoint>(next & 0x3F);
        }
        return {true, value, needed};
    }
    // Four-byte sequences are never decoded.
    if ((b & 0xF8) == 0xF0) return copy(std::min<uint64_t>(12, remaining));
    // A continuation byte without a lead, or a byte that cannot lead, keeps its single escape.
    return copy(3);
}

// ---- International host names ----

namespace {

bool IsLabelSeparator(CodePoint c) { return c == '.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61; }

constexpr size_t kMaxLabel = 256;

}  // namespace

// Gives the capacity for ConvertHostToAscii: 2.5 characters per code point rounded up, 4 for the
// "xn--" prefix, 1 per separator and 1 spare. For a label of six, a dot and a label of two: 1 +
// (15 + 4) + 1 + (5 + 4) = 30. An empty label adds nothing but its separator.
uint64_t EstimateAsciiHostLength(Span host) {
    uint64_t total = 1;
    uint64_t run = 0;
    for (uint64_t i = 0; i <= host.length; ++i) {
        if (i < host.length && !IsLabelSeparator(host[i])) {
            ++run;
            continue;
        }
        if (run) total += ((20 * run + 7) >> 3) + 4;
        run = 0;
        if (i < host.length) ++total;
    }
    return total;
}

// Converts label by label and writes '.' for whichever separator was found. Labels of pure ASCII
// are copied, the others become "xn--" plus their Punycode. Capacity must be at least 1, since one
// place is held back. On false, out may hold a partial result and must not be used.
bool ConvertHostToAscii(Span host, CodePointBuffer& out, uint64_t capacity) {
    out.clear();
    uint64_t start = 0;
    uint64_t end = host.length;
    for (uint64_t i = 0; i < host.length; ++i) {
        // A zero code point ends the host; what follows it is ignored.
        if (host[i] == 0) {
            end = i;
            break;
        }
    }
    for (uint64_t i = start; i <= end; ++i) {
        if (i < end && !IsLabelSeparator(host[i])) continue;
        const uint64_t length = i - start;
        if (length > kMaxLabel) return false;
        bool ascii = true;
        for (uint64_t k = start; k < i; ++k) ascii = ascii && host[k] <= 0x7F;
        if (ascii) {
            out.insert(out.end(), host.data + start, host.data + i);
        } else {
            char code[kMaxLabel];
            // Passes the size of code in and gets the length out; an encoding that does not fit
            // makes punycode_encode fail, and the host with it.
            punycode_uint written = kMaxLabel;
            if (punycode_encode(static_cast<punycode_uint>(length), host.data + start, nullptr, &written, code) !=
                punycode_success) {
                return false;
            }
            for (const char c : {'x', 'n', '-', '-'}) out.push_back(static_cast<CodePoint>(c));
            for (punycode_uint k = 0; k < written; ++k) out.push_back(static_cast<unsigned char>(code[k]));
        }
        if (i < end) out.push_back('.');
        start = i + 1;
        if (out.size() > capacity - 1) return false;
    }
    return out.size() <= capacity - 1;
}

// The reverse of ConvertHostToAscii, splitting at '.' alone. Labels without the prefix are copied.
// The result must be shorter than capacity, and on false out may hold a partial result.
bool ConvertHostToUnicode(Span host, CodePointBuffer& out, uint64_t capacity) {
    out.clear();
    uint64_t start = 0;
    for (uint64_t i = 0; i <= host.length; ++i) {
        if (i < host.length && host[i] != '.') continue;
        const uint64_t length = i - start;
        if (length > kMaxLabel) return false;
        const CodePoint* label = host.data + start;
        // Setting bit 0x20 accepts either letter case. A bare "xn--" has nothing to decode and is
        // copied like an ordinary label.
        const bool prefixed = length > 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' &&
                              label[3] == '-';
        if (prefixed) {
            char code[kMaxLabel];
            for (uint64_t k = 4; k < length; ++k) {
                // Plain narrowing could turn a non-ASCII code point into a valid digit, as U+0161
                // would become 'a'. 0x80 is no basic code point, so the decoder refuses the label.
                code[k - 4] = label[k] < 0x80 ? static_cast<char>(label[k]) : static_cast<char>(0x80);
            }
            punycode_uint decoded[1024];
            punycode_uint written = 1024;
            if (punycode_decode(static_cast<punycode_uint>(length - 4), code, &written, decoded, nullptr) !=
                punycode_success) {
                return false;
            }
            out.insert(out.end(), decoded, decoded + written);
        } else {
            out.insert(out.end(), label, label + length);
        }
        if (i < host.length) out.push_back('.');
        start = i + 1;
    }
    return capacity > 0 && out.size() <= capacity - 1;
}

// ---- Components ----

namespace {

using Kind = ComponentKind;

// Decides by flag whether a component reaches the output. Delimiters follow their component, and
// both user info delimiters stay if either user or password is kept. The host does not depend on a
// flag.
bool Included(Kind kind, NormalizeFlags f) {
    switch (kind) {
        case Kind::Scheme:
        case Kind::SchemeDelimiter: return f & flags::KeepScheme;
        case Kind::User: return f & flags::KeepUser;
        case Kind::Password: return f & flags::KeepPassword;
        case Kind::UserInfoDelimiter: return f & (flags::KeepUser | flags::KeepPassword);
        case Kind::Host: return true;
        case Kind::Port:
        case Kind::PortDelimiter: return f & flags::KeepPort;
        case Kind::Path: return f & flags::KeepPath;
        case Kind::Query: return f & flags::KeepQuery;
        case Kind::Fragment: return f & flags::KeepFragment;
    }
    return false;
}

bool IsAsciiLetter(CodePoint c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(CodePoint c) { return c >= '0' && c <= '9'; }

// Wants a letter, then letters, digits, '+', '-' or '.'. The scheme must not be empty, as its
// first element is read at once. The exception travels out through Parse rather than becoming a
// false result.
void ValidateScheme(Span scheme) {
    bool valid = IsAsciiLetter(scheme[0]);
    for (uint64_t i = 1; valid && i < scheme.length; ++i) {
        const CodePoint c = scheme[i];
        valid = IsAsciiLetter(c) || IsDigit(c) || c == '+' || c == '-' || c == '.';
    }
    if (!valid) {
        throw oxa::ResultCodeException("netweave/source/url_normalizer/urlnorm", __LINE__,
                                       oxa::result::UnspecifiedError, oxa::u16string_t(u"URL scheme is invalid"));
    }
}

// How a literal '+' or space is treated: Plain keeps both, PlusToSpace turns '+' into a space, and
// SpaceToEscape writes %20 for either of them.
enum class Mode { Plain, PlusToSpace, SpaceToEscape };

// Rewrites the pieces into out, which is cleared first and so must not be the buffer a piece
// points into. An escape is decoded within its own piece and cannot continue into the next.
void Convert(const SpanList& pieces, Mode mode, bool decode, bool keep_reserved, bool keep_case,
             CodePointBuffer& out) {
    uint64_t total = 0;
    for (const Span& piece : pieces) total += piece.length;
    out.clear();
    out.reserve(PowerOfTwoAtLeast(total));
    // Folding also covers decoded characters and the hex digits of escapes that are kept: without
    // keep_case, %2F kept as an escape becomes %2f.
    const auto put = [&](CodePoint c) { out.push_back(keep_case ? c : ToLowerCodePoint(c)); };
    static constexpr CodePoint kEscapedSpace[] = {'%', '2', '0'};
    for (const Span& piece : pieces) {
        for (uint64_t i = 0; i < piece.length; ++i) {
            const CodePoint c = piece[i];
            if (c == '+') {
                if (mode == Mode::PlusToSpace) {
                    out.push_back(' ');
                } else if (mode == Mode::SpaceToEscape) {
                    out.insert(out.end(), std::begin(kEscapedSpace), std::end(kEscapedSpace));
                } else {
                    out.push_back('+');
                }
            } else if (c == ' ') {
                if (mode == Mode::SpaceToEscape) {
                    out.insert(out.end(), std::begin(kEscapedSpace), std::end(kEscapedSpace));
                } else {
                    out.push_back(' ');
                }
            } else if (c == '%' && decode) {
                const Escape escape = DecodeEscape(piece.data + i, piece.length - i, keep_reserved);
                if (escape.decoded) {
                    // A decoded value bypasses the '+' and space rules: in PlusToSpace mode
                    // a+b%2Bc becomes "a b+c".
                    put(escape.value);
                } else {
                    for (uint64_t k = 0; k < escape.count; ++k) put(piece[i + k]);
                }
                // The loop adds the last step itself, hence one less than the count.
                i += escape.count - 1;
            } else {
                put(c);
            }
        }
    }
}

bool Contains(Span text, CodePoint c) { return std::find(text.begin(), text.end(), c) != text.end(); }

// Searches the whole host, not label starts; it is a cheap filter, and ConvertHostToUnicode checks
// each label properly.
bool ContainsAcePrefix(Span text) {
    for (uint64_t i = 0; i + 4 <= text.length; ++i) {
        if ((text[i] | 0x20) == 'x' && (text[i + 1] | 0x20) == 'n' && text[i + 2] == '-' && text[i + 3] == '-') {
            return true;
        }
    }
    return false;
}

// The host to convert, or an empty span when nothing is left of it.
Span HostSteps(Span host, NormalizeFlags f, Acquired<CodePointBuffer>& decoded,
               Acquired<CodePointBuffer>& converted) {
    // Decoding comes first so that non-ASCII characters written as escapes are seen by the
    // conversion below. Case is kept here, since ConvertPieces folds it later.
    if ((f & flags::DecodeEscapes) && Contains(host, '%')) {
        Convert(SpanList{host}, Mode::Plain, true, false, true, *decoded);
        host = {decoded->data(), decoded->size()};
    }
    bool non_ascii = false;
    for (const CodePoint c : host) non_ascii = non_ascii || c > 0x7F;
    if ((f & flags::HostToAscii) && non_ascii) {
        // If conversion fails the host stays as it was, so an unconvertible name does not make the
        // URL fail.
        if (ConvertHostToAscii(host, *converted, EstimateAsciiHostLength(host))) {
            host = {converted->data(), converted->size()};
        }
    } else if ((f & flags::HostToUnicode) && ContainsAcePrefix(host)) {
        if (ConvertHostToUnicode(host, *converted, host.length)) host = {converted->data(), converted->size()};
    }
    if (!(f & flags::KeepWwwPrefix) && host.length > 4 && (host[0] | 0x20) == 'w' && (host[1] | 0x20) == 'w' &&
        (host[2] | 0x20) == 'w' && host[3] == '.') {
        host = {host.data + 4, host.length - 4};
    }
    // A host of one dot is left alone, but a longer one made of dots alone shrinks to an empty
    // span and is then dropped by the caller.
    if ((f & flags::NormalizePath) && host.length > 1) {
        while (host.length > 0 && host[host.length - 1] == '.') --host.length;
    }
    return host;
}

bool IsSegmentEnd(Span text, uint64_t i) { return i == text.length || text[i] == '/'; }

// The dot and slash steps over the raw path; an empty span when nothing is left.
Span PathSteps(Span path, NormalizeFlags f, Acquired<CodePointBuffer>& first, Acquired<CodePointBuffer>& second) {
    CodePointBuffer& cleaned = *first;
    cleaned.reserve(path.length);
    for (uint64_t i = 0; i < path.length; ++i) {
        // Runs of slashes shrink to one before the dot steps, so those can treat every '/' as the
        // start of a new segment: /a//b becomes /a/b.
        if (path[i] == '/' && !cleaned.empty() && cleaned.back() == '/') continue;
        cleaned.push_back(path[i]);
    }
    // "/." before a '/' or the end goes; removing one can bring the next one up to the output's end.
    CodePointBuffer& out = *second;
    out.reserve(cleaned.size());
    const Span collapsed{cleaned.data(), cleaned.size()};
    for (uint64_t i = 0; i < collapsed.length; ++i) {
        if (collapsed[i] == '/' && i + 1 < collapsed.length && collapsed[i + 1] == '.' &&
            IsSegmentEnd(collapsed, i + 2)) {
            ++i;
            continue;
        }
        out.push_back(collapsed[i]);
    }
    // The third pass is needed only if two dots stand together somewhere, even inside a name; the
    // exact segment test follows in the loop.
    bool has_dots = false;
    for (size_t i = 0; i + 1 < out.size(); ++i) has_dots = has_dots || (out[i] == '.' && out[i + 1] == '.');
    if (has_dots) {
        // The first buffer is reused as output, which ends the use of collapsed, whose span points
        // into it.
        cleaned.clear();
        const Span dotted{out.data(), out.size()};
        for (uint64_t i = 0; i < dotted.length; ++i) {
            if (dotted[i] == '/' && i + 2 < dotted.length && dotted[i + 1] == '.' && dotted[i + 2] == '.' &&
                IsSegmentEnd(dotted, i + 3)) {
                while (!cleaned.empty() && cleaned.back() != '/') cleaned.pop_back();
                // The loop above has removed the last segment and this removes its slash:
                // /a/b/../c becomes /a/c. At the root there is nothing to remove, so /../c becomes
                // /c, while /a/.. leaves an empty path.
                if (!cleaned.empty()) cleaned.pop_back();
                i += 2;
                continue;
            }
            cleaned.push_back(dotted[i]);
        }
        // Puts the result back into the second buffer, where the trailing-slash step and the
        // returned span expect it.
        out.swap(cleaned);
    }
    if (!(f & flags::KeepTrailingSlash)) {
        while (out.size() > 1 && out.back() == '/') out.pop_back();
    }
    return {out.data(), out.size()};
}

}  // namespace

// The space modes apply to path and query alone, and PlusAsSpace wins when both flags are set.
// Returns false when nothing is left to write.
bool ConvertPieces(ComponentKind kind, NormalizeFlags f, const SpanList& pieces, CodePointBuffer& out) {
    const bool path_or_query = kind == Kind::Path || kind == Kind::Query;
    const Mode mode = path_or_query && (f & flags::PlusAsSpace)     ? Mode::PlusToSpace
                      : path_or_query && (f & flags::SpaceAsEscape) ? Mode::SpaceToEscape
                                                                    : Mode::Plain;
    Convert(pieces, mode, f & flags::DecodeEscapes, f & flags::KeepReservedEscaped, f & flags::KeepCase, out);
    return !out.empty();
}

// Runs one component through its steps and adds at most one span to out. That span points into
// buffer, which the caller must keep alive and unchanged until it has copied the text. The two
// scratch buffers hold intermediate hosts and paths, so buffer must be a different one.
void CanonicalizeComponent(ComponentKind kind, Span text, NormalizeFlags f, CodePointBuffer& buffer, SpanList& out,
                           CanonicalizerScratch scratch) {
    if (text.empty() || !Included(kind, f)) return;
    Acquired<CodePointBuffer> first(scratch.buffers);
    Acquired<CodePointBuffer> second(scratch.buffers);
    Acquired<SpanList> pieces(scratch.spans);
    // Checked on the raw text before folding. An empty or excluded scheme has already returned, so
    // it is not checked.
    if (kind == Kind::Scheme) ValidateScheme(text);
    if (kind == Kind::Host) text = HostSteps(text, f, first, second);
    if (kind == Kind::Path && (f & flags::NormalizePath)) text = PathSteps(text, f, first, second);
    if (text.empty()) return;
    pieces->push_back(text);
    if (ConvertPieces(kind, f, *pieces, buffer)) out.push_back({buffer.data(), buffer.size()});
}

// ---- Storage ----

namespace {

const CodePoint kSchemeSlashes[] = {':', '/', '/'};
const CodePoint kColon[] = {':'};
const CodePoint kAt[] = {'@'};
constexpr Span kSlashesText{kSchemeSlashes, 3};
constexpr Span kColonText{kColon, 1};
constexpr Span kAtText{kAt, 1};

const char* const kSchemeNames[] = {"http", "https", "ftp", "ftps", "nntp", "news", "mailto"};

// Gives the table position plus one, or -1 for no match, so the order of the names fixes the ids:
// http is 1 and mailto is 7. The comparison is case-sensitive.
int32_t SchemeId(Span scheme) {
    for (int32_t id = 0; id < 7; ++id) {
        const char* name = kSchemeNames[id];
        uint64_t i = 0;
        while (i < scheme.length && name[i] != '\0' && static_cast<CodePoint>(name[i]) == scheme[i]) ++i;
        if (i == scheme.length) return id + 1;
    }
    return -1;
}

// Reads leading spaces, then a sign or a 0x prefix, then digits to the end: 0x50 gives 80. A
// character that is no digit in the base makes the result 0, and so does an empty port. A minus
// sign negates modulo 2^64.
uint64_t PortNumber(Span port) {
    uint64_t i = 0;
    while (i < port.length && port[i] == ' ') ++i;
    bool negative = false;
    unsigned base = 10;
    if (i < port.length && (port[i] == '-' || port[i] == '+')) {
        negative = port[i] == '-';
        ++i;
    } else if (port.length > 2 && i + 1 < port.length && port[i] == '0' && (port[i + 1] | 0x20) == 'x') {
        base = 16;
        i += 2;
    }
    while (i < port.length && port[i] == ' ') ++i;
    uint64_t value = 0;
    for (; i < port.length; ++i) {
        const int digit = Hex(port[i]);
        if (digit >= static_cast<int>(base)) return 0;
        value = value * base + static_cast<uint64_t>(digit);
    }
    return negative ? static_cast<uint64_t>(-static_cast<int64_t>(value)) : value;
}

}  // namespace

void UrlStorage::Reset() {
    text_.clear();
    for (Range& r : ranges_) r = Range{};
    scheme_id_ = -1;
    port_number_ = 0;
}

// A default range has no extent and counts as absent; the second test keeps Component from
// reaching past the stored text.
bool UrlStorage::Valid(ComponentKind kind) const {
    const Range r = range(kind);
    return r.begin < r.end && r.end <= text_.size();
}

// The span points into the stored text and may dangle once a further component is appended or the
// storage is reset.
Span UrlStorage::Component(ComponentKind kind) const {
    if (!Valid(kind)) return {};
    const Range r = range(kind);
    return {text_.data() + r.begin, r.end - r.begin};
}

Span UrlStorage::Query(bool without_delimiter) const {
    Span query = Component(ComponentKind::Query);
    if (!without_delimiter || query.empty()) return query;
    const uint64_t skip = query[0] == '?' ? 1 : 2;
    if (query.length <= skip) return {};
    return {query.data + skip, query.length - skip};
}

Span UrlStorage::Fragment(bool without_delimiter) const {
    Span fragment = Component(ComponentKind::Fragment);
    // Removing the delimiter from a lone '#' leaves nothing, so that case gives an empty span
    // rather than one of length 0 behind the end.
    if (!without_delimiter || fragment.length <= 1) return without_delimiter ? Span{} : fragment;
    return {fragment.data + 1, fragment.length - 1};
}

// Canonicalizes into pooled buffers and then appends to the stored text. Nothing is appended for
// an empty, excluded or fully reduced component, and its range then stays empty.
void UrlStorage::HandOver(ComponentKind kind, Span text, NormalizeFlags f) {
    if (text.empty()) return;
    Acquired<CodePointBuffer> buffer(buffers_);
    Acquired<SpanList> pieces(spans_);
    CanonicalizeComponent(kind, text, f, *buffer, *pieces, {buffers_, spans_});
    const uint64_t begin = text_.size();
    for (const Span& piece : *pieces) text_.insert(text_.end(), piece.begin(), piece.end());
    // Kinds numbered above 8 add their text but get no range, as the range table is indexed by
    // kind minus 1.
    if (text_.size() > begin && static_cast<int>(kind) <= 8) Record(kind, begin);
}

void UrlStorage::Record(ComponentKind kind, uint64_t begin) {
    ranges_[static_cast<int>(kind) - 1] = {begin, text_.size()};
    // Scheme id and port number are taken from the text as written, after folding and decoding. A
    // component that flags leave out does not get here, so its -1 or 0 from Reset remains.
    const Span written{text_.data() + begin, text_.size() - begin};
    if (kind == ComponentKind::Scheme) scheme_id_ = SchemeId(written);
    if (kind == ComponentKind::Port) port_number_ = PortNumber(written);
}

// ---- Parser ----

namespace {

// Characters allowed in a token whose role is still open, or in a host after user info. Everything
// above 0x7F passes for international names, and '%' for escapes; ':', '@', '/', '?', '#' and
// brackets are left to the states.
bool IsNameCharacter(CodePoint c) {
    if (IsAsciiLetter(c) || IsDigit(c) || c > 0x7F) return true;
    switch (c) {
        case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
        case '*': case '+': case ',': case ';': case '=': case '%':
            return true;
        default:
            return false;
    }
}

bool IsLeadingPartOf(Span token, const char* name) {
    uint64_t i = 0;
    while (i < token.length && name[i] != '\0' && static_cast<CodePoint>(name[i]) == token[i]) ++i;
    return i == token.length && token.length > 0;
}

// Matches the whole token without regard to case. The final test on name[i] refuses a mere
// beginning such as "htt".
bool IsWebScheme(Span token) {
    if (token.length > 5) return false;
    for (const char* name : {"http", "https", "ftp", "ftps"}) {
        uint64_t i = 0;
        while (i < token.length && name[i] != '\0' && token[i] < 0x80 &&
               static_cast<CodePoint>(AsciiLower(static_cast<uint8_t>(token[i]))) == static_cast<CodePoint>(name[i])) {
            ++i;
        }
        if (i == token.length && name[i] == '\0') return true;
    }
    return false;
}

// True for an empty text; Split tests for that case separately.
bool AllDigits(Span text) {
    for (const CodePoint c : text) {
        if (!IsDigit(c)) return false;
    }
    return true;
}

class Parser {
public:
    Parser(UrlStorage& storage, Span input, NormalizeFlags f) : s_(storage), in_(input), f_(f) {}

    bool Run();

private:
    Span At(uint64_t a, uint64_t b) const { return {in_.data + a, b - a}; }
    void Put(ComponentKind kind, uint64_t a, uint64_t b) { s_.HandOver(kind, At(a, b), f_); }
    void Put(ComponentKind kind, Span text) { s_.HandOver(kind, text, f_); }
    Span Token() const { return At(t0_, mark_); }
    Span Rest(uint64_t i) const { return At(mark_ + 1, i); }
    // The state that reads what a delimiter starts: 16 for a path, 19 for a query, 20 for a
    // fragment.
    static int After(CodePoint c) { return c == '/' ? 16 : c == '?' ? 19 : 20; }

    // State 5 at a delimiter (rule A) or at the end (rule B, which also wants a letter first).
    void Split(uint64_t end, bool at_end) {
        const Span token = Token();
        const Span rest = Rest(end);
        // Resolves "a:b". Digits after the colon make it host and port, as in localhost:8080,
        // unless the token is a web scheme; http:80 is read as a scheme and a host.
        bool host_and_port = !IsWebScheme(token) && (rest.empty() || AllDigits(rest));
        if (at_end && !(token.length > 0 && IsAsciiLetter(token[0]))) host_and_port = true;
        if (host_and_port) {
            Put(ComponentKind::Host, token);
            Put(ComponentKind::PortDelimiter, kColonText);
            Put(ComponentKind::Port, rest);
        } else {
            Put(ComponentKind::Scheme, token);
            Put(ComponentKind::SchemeDelimiter, kColonText);
            Put(ComponentKind::Host, rest);
        }
    }
    // The user starts at t0_. Both ':' and '@' are handed over as separate delimiters, in the
    // order in which they stand.
    void UserPassword(uint64_t user_end, uint64_t password_begin, uint64_t password_end) {
        Put(ComponentKind::User, t0_, user_end);
        Put(ComponentKind::UserInfoDelimiter, kColonText);
        Put(ComponentKind::Password, password_begin, password_end);
        Put(ComponentKind::UserInfoDelimiter, kAtText);
    }
    // State 6's scheme, host and port; false for an empty port where one is needed.
    void SchemeHostPort(uint64_t end) {
        Put(ComponentKind::Scheme, t0_, c_);
        Put(ComponentKind::SchemeDelimiter, kColonText);
        Put(ComponentKind::Host, c_ + 1, mark_);
        Put(ComponentKind::PortDelimiter, kColonText);
        Put(ComponentKind::Port, mark_ + 1, end);
    }

    UrlStorage& s_;
    Span in_;
    NormalizeFlags f_;
    // Start of the token being read, or the position of the last significant colon once one has
    // been seen. Token() ends there and Rest() starts one behind it.
    uint64_t mark_ = 0;
    // Start of the token before that colon, saved when mark_ moves on to the colon.
    uint64_t t0_ = 0;
    // The first of two colons, set on entering state 6, where a:b:c needs both positions.
    uint64_t c_ = 0;
};

bool Parser::Run() {
    using K = ComponentKind;
    int state = 1;
    const uint64_t n = in_.length;
    for (uint64_t i = 0; i < n; ++i) {
        const CodePoint c = in_[i];
        const bool delimiter = c == '/' || c == '?' || c == '#';
        switch (state) {
            case 1:
                // mark_ is still 0 here, so a URL starting with '#' or '/' goes straight to
                // fragment or path and has no host.
                if (c == '#') state = 20;
                else if (c == '/') state = 16;
                else if (c == ':' || c == '?' || c == '@') return false;
                else if (c == '[') mark_ = i, state = 11;
                else if (IsNameCharacter(c)) state = 2;
                else return false;
                break;
            case 2:
                // The token before the colon may be a scheme, a host or a user; the saved bounds
                // let later states decide.
                if (c == ':') t0_ = mark_, mark_ = i, state = 3;
                else if (c == '@') Put(K::User, mark_, i), Put(K::UserInfoDelimiter, kAtText), mark_ = i, state = 14;
                else if (delimiter) Put(K::Host, mark_, i), mark_ = i, state = After(c);
                else if (!IsNameCharacter(c)) return false;
                break;
            case 3:
                if (c == '?' || c == '#') {
                    // i - 1 is the colon's position, so the empty port and its colon are dropped:
                    // host:?q gives host and ?q.
                    Put(K::Host, t0_, i - 1), mark_ = i, state = After(c);
                } else if (c == '/') {
                    state = 4;
                } else if (IsLeadingPartOf(Token(), "news")) {
                    // Set before the scheme is handed over, so it applies to all that follows; the
                    // rest of a news URL is read as a path with its letter case kept.
                    f_ |= flags::KeepCase;
                    Put(K::Scheme, Token()), Put(K::SchemeDelimiter, kColonText), mark_ = i, state = 16;
                } else if (IsLeadingPartOf(Token(), "mailto")) {
                    // The address is handled as a query, so KeepQuery is forced or it would be
                    // dropped. Clearing the two escape flags lets spaces stay and reserved
                    // characters such as %40 be decoded when decoding is on.
                    f_ |= flags::KeepCase | flags::KeepQuery;
                    f_ &= ~(flags::SpaceAsEscape | flags::KeepReservedEscaped);
                    Put(K::Scheme, Token()), Put(K::SchemeDelimiter, kColonText), mark_ = i, state = 19;
                } else if (IsNameCharacter(c)) {
                    state = 5;
                } else {
                    return false;
                }
                break;
            case 4:
                if (c == '/') {
                    const Span token = Token();
                    // Without LenientScheme a scheme before "://" must begin with a letter; this
                    // fails the parse at once instead of throwing later.
                    if (!(f_ & flags::LenientScheme) && (token.empty() || !IsAsciiLetter(token[0]))) return false;
                    Put(K::Scheme, token), Put(K::SchemeDelimiter, kSlashesText), state = 7;
                } else if (c == '?' || c == '#') {
                    Put(K::Host, Token()), mark_ = i, state = After(c);
                } else {
                    // One slash only, so the token was a host: in host:/p the path starts at i -
                    // 1, the slash already read.
                    Put(K::Host, Token()), mark_ = i - 1, state = 16;
                }
                break;
            case 5:
                // A second colon moves the first into c_, and the middle token is settled in state
                // 6 as either a host or a user.
                if (c == ':') c_ = mark_, mark_ = i, state = 6;
                else if (c == '@') UserPassword(mark_, mark_ + 1, i), mark_ = i, state = 14;
                else if (delimiter) Split(i, false), mark_ = i, state = After(c);
                else if (!IsNameCharacter(c)) return false;
                break;
            case 6:
                if (c == ':') return false;
                // For a:b:c an '@' makes it scheme, user and password, while a delimiter makes it
                // scheme, host and port.
                if (c == '@') {
                    Put(K::Scheme, t0_, c_), Put(K::SchemeDelimiter, kColonText);
                    Put(K::User, c_ + 1, mark_), Put(K::UserInfoDelimiter, kColonText);
                    Put(K::Password, mark_ + 1, i), Put(K::UserInfoDelimiter, kAtText);
                    mark_ = i, state = 14;
                } else if (delimiter) {
                    // An empty port right before '?' is refused; before '/' or '#' it passes, with
                    // the colon kept and no port recorded.
                    if (c == '?' && i == mark_ + 1) return false;
                    SchemeHostPort(i), mark_ = i, state = After(c);
                }
                break;
            case 7:
                if (c == '#' || c == ':' || c == '?' || c == '@') return false;
                mark_ = i;
                // Directly after "://": a bracket opens an address literal, and a third slash
                // means there is no host and the path begins here.
                state = c == '[' ? 11 : c == '/' ? 16 : 8;
                break;
            case 8:
                if (c == ':') t0_ = mark_, mark_ = i, state = 9;
                else if (c == '@') Put(K::User, mark_, i), Put(K::UserInfoDelimiter, kAtText), mark_ = i, state = 14;
                else if (delimiter) Put(K::Host, mark_, i), mark_ = i, state = After(c);
                break;
            case 9:
                if (delimiter) {
                    Put(K::Host, Token()), Put(K::PortDelimiter, kColonText), mark_ = i, state = After(c);
                } else if (c == ':') {
                    return false;
                } else if (c == '@') {
                    // An empty password, as in u:@h: both delimiters are handed over with nothing
                    // between them.
                    Put(K::User, Token()), Put(K::UserInfoDelimiter, kColonText), Put(K::UserInfoDelimiter, kAtText);
                    state = 14;
                } else {
                    state = 10;
                }
                break;
            case 10:
                if (c == ':') return false;
                if (c == '@') {
                    Put(K::User, Token()), Put(K::UserInfoDelimiter, kColonText), Put(K::Password, Rest(i));
                    Put(K::UserInfoDelimiter, kAtText), state = 14;
                } else if (delimiter) {
                    if (c == '?' && i == mark_ + 1) return false;
                    Put(K::Host, Token()), Put(K::PortDelimiter, kColonText), Put(K::Port, Rest(i));
                    mark_ = i, state = After(c);
                }
                break;
            case 11:
                // Refuses "[]". mark_ stays on the opening bracket, so the host is handed over
                // with its brackets.
                if (c == ']') return false;
                state = 12;
                break;
            case 12:
                if (c == '#' || c == '/' || c == '?' || c == '@') return false;
                if (c == ']') state = 13;
                break;
            case 13:
                if (delimiter) Put(K::Host, mark_, i), mark_ = i, state = After(c);
                else if (c == ':') t0_ = mark_, mark_ = i, state = 9;
                else return false;
                break;
            case 14:
                // After '@' a host is required, so a delimiter or a colon here is an error.
                if (c == '#' || c == '/' || c == ':' || c == '?') return false;
                if (c == '[') mark_ = i, state = 11;
                else if (IsNameCharacter(c)) mark_ = i, state = 15;
                else return false;
                break;
            case 15:
                if (c == ':') Put(K::Host, mark_, i), Put(K::PortDelimiter, kColonText), state = 17;
                else if (delimiter) Put(K::Host, mark_, i), mark_ = i, state = After(c);
                else if (c == '@' || !IsNameCharacter(c)) return false;
                break;
            case 16:
                if (c == '?' || c == '#') Put(K::Path, mark_, i), mark_ = i, state = After(c);
                break;
            case 17:
                if (c == ':' || c == '@') return false;
                mark_ = i;
                // A delimiter right after the colon means an empty port, and mark_ is already on
                // that delimiter for the next state.
                state = delimiter ? After(c) : 18;
                break;
            case 18:
                if (c == ':' || c == '@') return false;
                if (delimiter) Put(K::Port, mark_, i), mark_ = i, state = After(c);
                break;
            case 19:
                if (c == '#') Put(K::Query, mark_, i), mark_ = i, state = 20;
                break;
            // State 20 has nothing to look for; the fragment runs to the end of the input.
            default:
                break;
        }
    }
    // Hands over the component still open when the input ends. States 4, 11, 12, 14 and 17 fall to
    // the default and fail, as for an unclosed bracket or "u@h:".
    switch (state) {
        case 2: case 8: case 13: case 15: Put(K::Host, mark_, n); return true;
        case 3: Put(K::Host, Token()); return true;
        case 5: Split(n, true); return true;
        case 6:
            if (mark_ + 1 == n) return false;
            SchemeHostPort(n);
            return true;
        case 7: return true;
        case 9: Put(K::Host, Token()); return true;
        case 10:
            Put(K::Host, Token()), Put(K::PortDelimiter, kColonText), Put(K::Port, mark_ + 1, n);
            return true;
        case 16: Put(K::Path, mark_, n); return true;
        case 18: Put(K::Port, mark_, n); return true;
        case 19: Put(K::Query, mark_, n); return true;
        case 20: Put(K::Fragment, mark_, n); return true;
        default: return false;
    }
}

}  // namespace

bool UrlStorage::Parse(Span input, NormalizeFlags f) {
    Reset();
    // Empty input parses successfully into an empty storage; judging it is left to the caller.
    if (input.empty()) return true;
    Parser parser(*this, input, f);
    if (!parser.Run()) {
        // Removes the components handed over before the error, so a failed parse leaves no partial
        // URL behind.
        Reset();
        return false;
    }
    return true;
}

}  // namespace netweave::url
