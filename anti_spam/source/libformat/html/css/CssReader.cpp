/*
 * Reads CSS from style blocks and style attributes, works out the colours, visibility and font
 * size class of an element, and measures how far apart two colours look. ParseCssStyleSheet passes
 * the text of its blocks to ParseCssDeclarations and stores the results by selector in a
 * CssStyleSheet. Lookups bisect the rules, so what Add appends has to pass through SortAndMerge
 * before Find can rely on it. ComputeElementStyle builds selector strings, looks them up whole and
 * combines the match with inline declarations. BlankStyleComments is a separate step on the
 * caller's buffer, because the parsers do not recognise comments.
 */
#include "CssReader.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "DIdavo/VexMemory.h"
#include "html_limits.h"

namespace zel {

namespace {

// Pairs a colour keyword with its value in the same 0xRRGGBB form that ParseHexColor returns.
struct ColorName {
    const char* name;
    uint32_t value;
};

// LookupCssColor bisects this table, so its names must stay in CompareNoCase order; an entry out
// of place could make itself or others impossible to find.
constexpr ColorName kColors[] = {
#include "CssColorTable.inc"
};
constexpr int64_t kColorCount = sizeof kColors / sizeof kColors[0];
// Stops the build when an entry is added to or dropped from the table without this count being
// changed too.
static_assert(kColorCount == 143);

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Works on the unsigned value so that bytes above 0x7F stay positive, which keeps the subtraction
// in CompareNoCase consistent. Only A to Z change.
inline unsigned char Lower(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + 0x20) : u;
}

// strcasecmp order over ASCII, without the process locale.
int CompareNoCase(const char* a, int64_t na, const char* b, int64_t nb) {
    // Only the common part is compared byte by byte. If it is equal, the shorter string sorts
    // first, so "a" comes before "a.x".
    const int64_t n = std::min(na, nb);
    for (int64_t i = 0; i < n; ++i) {
        if (a[i] == b[i]) continue;
        const int d = Lower(a[i]) - Lower(b[i]);
        if (d != 0) return d;
    }
    return na < nb ? -1 : (na > nb ? 1 : 0);
}

bool EqualNoCase(const char* a, int64_t na, const char* b) {
    const int64_t nb = static_cast<int64_t>(std::strlen(b));
    return na == nb && CompareNoCase(a, na, b, nb) == 0;
}

// The length test comes first, so a text shorter than the prefix fails without being read past its
// end.
bool StartsNoCase(const char* a, int64_t na, const char* prefix) {
    const int64_t n = static_cast<int64_t>(std::strlen(prefix));
    return na >= n && CompareNoCase(a, n, prefix, n) == 0;
}

// Gives the byte count for the callers' length convention: a negative length means the text ends
// at a NUL, and a null text counts as empty whatever the length says.
inline int64_t Resolve(const char* text, int64_t length) {
    if (text == nullptr) return 0;
    return length >= 0 ? length : static_cast<int64_t>(std::strlen(text));
}

// A character that is not a hex digit counts as 0 rather than as an error, so callers cannot tell
// "g" from "0".
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    const unsigned char l = Lower(c);
    if (l >= 'a' && l <= 'f') return l - 'a' + 10;
    return 0;
}

// Sorts a font-size value into tiny, small or normal. Keywords other than the two smallest, values
// that do not start with a digit, and units not handled below all count as normal.
uint32_t FontSizeClass(const char* v, int64_t n) {
    if (n == 0) return kCssSizeNormal;
    if (EqualNoCase(v, n, "xx-small") || EqualNoCase(v, n, "x-small")) return kCssSizeSmall;
    int64_t i = 0;
    if (!(v[0] >= '0' && v[0] <= '9')) return kCssSizeNormal;
    double number = 0;
    while (i < n && v[i] >= '0' && v[i] <= '9') number = number * 10 + (v[i++] - '0');
    // The fraction is added digit by digit with a shrinking scale: "0.35" gives 0 + 3 * 0.1 + 5 *
    // 0.01.
    if (i < n && v[i] == '.') {
        ++i;
        double scale = 0.1;
        while (i < n && v[i] >= '0' && v[i] <= '9') {
            number += (v[i++] - '0') * scale;
            scale /= 10;
        }
    }
    // Tested before the unit is looked at, because zero is tiny in any unit, "0em" and "0%"
    // included.
    if (number <= 0.001) return kCssSizeTiny;
    const int64_t rest = n - i;
    // Both limits are inclusive and belong to the unit at hand: "5px" is tiny, "8pt" and "10px"
    // are small, "11px" is normal, and "0.3cm" is small because it lies between 0.2 and 0.4.
    auto by = [&](double tiny, double small) {
        return number <= tiny ? kCssSizeTiny : (number <= small ? kCssSizeSmall : kCssSizeNormal);
    };
    if (rest == 0) return by(5, 10);
    // The unit tests below read two characters, so a single one such as the '%' in "8%" has to
    // leave here to avoid reading past the end of the value.
    if (rest == 1) return kCssSizeNormal;
    const char* unit = v + i;
    if (StartsNoCase(unit, 2, "pt") || StartsNoCase(unit, 2, "px")) return by(5, 10);
    if (StartsNoCase(unit, 2, "mm")) return by(2, 4);
    if (StartsNoCase(unit, 2, "cm")) return by(0.2, 0.4);
    return kCssSizeNormal;
}

// Lays a style over a rule: colours replace only where the style sets them, while flags
// accumulate.
void Merge(CssRule& rule, const CssStyle& style) {
    if (style.color != kCssUnsetColor) rule.color = style.color;
    if (style.background != kCssUnsetColor) rule.background = style.background;
    rule.flags |= style.flags;
}

bool SetsSomething(const CssStyle& s) {
    return s.color != kCssUnsetColor || s.background != kCssUnsetColor || s.flags != 0;
}

}  // namespace

// Reads up to six characters and stops earlier at a NUL or at the given length; a negative length
// relies on the NUL alone. Null or empty text gives 0, which is black.
uint32_t ParseHexColor(const char* text, int64_t length) {
    if (text == nullptr || length == 0) return 0;
    uint32_t value = 0;
    int read = 0;
    for (int64_t i = 0; read < 6 && (length < 0 || i < length) && text[i] != 0; ++i, ++read) {
        value = (value << 4) + static_cast<uint32_t>(HexDigit(text[i]));
    }
    // Three digits are the short form, where each digit is doubled: "f80" reads as 0xF80 and
    // becomes 0xFF8800, since 0xF * 0x11 is 0xFF and 0x8 * 0x11 is 0x88.
    if (read == 3) {
        const uint32_t r = (value >> 8) & 0xF, g = (value >> 4) & 0xF, b = value & 0xF;
        value = (r * 0x11) << 16 | (g * 0x11) << 8 | (b * 0x11);
    }
    return value;
}

// Tries '#' notation, then rgb(), then the keyword table, and last reads the text as hex digits
// without a '#', so "ff0000" works as well as "#ff0000". Only an empty or blank value gives
// kCssUnsetColor by way of the length test.
uint32_t LookupCssColor(const char* text, int64_t length) {
    int64_t n = Resolve(text, length);
    while (n > 0 && *text == ' ') {
        ++text;
        --n;
    }
    if (n == 0) return kCssUnsetColor;
    if (*text == '#') return ParseHexColor(text + 1, n - 1);
    if (n > 4 && StartsNoCase(text, n, "rgb(")) {
        uint32_t result = 0;
        int components = 0;
        uint32_t component = 0;
        bool in_digits = true;   // still reading this component's digits
        bool skipping = true;    // before its first digit, spaces are skipped
        for (int64_t i = 4; i < n; ++i) {
            const char c = text[i];
            if (c == ',' || c == ')') {
                // Each finished component shifts the earlier ones up a byte and is capped at 255:
                // "rgb(255, 0, 300)" goes 0xFF, 0xFF00, 0xFF00FF.
                result = result * 256 + std::min<uint32_t>(component, 255);
                ++components;
                if (c == ')' || components == 3) break;
                component = 0;
                in_digits = true;
                skipping = true;
                continue;
            }
            if (skipping && c == ' ') continue;
            skipping = false;
            if (in_digits && c >= '0' && c <= '9') {
                // The cap keeps a long run of digits from overflowing 32 bits. Anything above 255
                // is cut down later anyway, so the exact size does not matter.
                component = std::min<uint32_t>(component * 10 + static_cast<uint32_t>(c - '0'), 100000);
            } else {
                // After the first character that is not a digit, the rest of the component is
                // ignored, so "12.9" counts as 12.
                in_digits = false;
            }
        }
        return result;
    }
    int64_t lo = 0, hi = kColorCount;
    while (lo < hi) {
        const int64_t mid = (lo + hi) / 2;
        const int d = CompareNoCase(kColors[mid].name, static_cast<int64_t>(std::strlen(kColors[mid].name)), text, n);
        if (d == 0) return kColors[mid].value;
        if (d < 0) lo = mid + 1; else hi = mid;
    }
    return ParseHexColor(text, n);
}

int64_t CssColorNameCount() { return kColorCount; }

// The index is not checked; it must lie from 0 to CssColorNameCount() - 1. The name points into
// the static table and is not to be freed.
const char* CssColorName(int64_t i, uint32_t* value) {
    *value = kColors[i].value;
    return kColors[i].name;
}

// Reads "name: value;" pairs into a style that the caller has initialised, leaving fields without
// a matching declaration as they were. For the colours a later declaration replaces an earlier
// one. Unknown properties are passed over.
void ParseCssDeclarations(const char* text, int64_t length, CssStyle* style) {
    const int64_t n = Resolve(text, length);
    int64_t i = 0;
    while (i < n) {
        while (i < n && IsSpace(text[i])) ++i;
        if (i >= n) return;
        const int64_t name_begin = i;
        while (i < n && !IsSpace(text[i]) && text[i] != ':') ++i;
        const int64_t name_length = i - name_begin;
        while (i < n && IsSpace(text[i])) ++i;
        // A name with no ':' after it ends the whole parse, not just this declaration; what was
        // read before it stays in the style.
        if (i >= n || text[i] != ':') return;
        ++i;
        while (i < n && IsSpace(text[i])) ++i;
        const int64_t value_begin = i;
        while (i < n && text[i] != ';') ++i;
        int64_t value_end = i;
        while (value_end > value_begin && IsSpace(text[value_end - 1])) --value_end;
        const char* name = text + name_begin;
        const char* value = text + value_begin;
        const int64_t vn = value_end - value_begin;
        if (EqualNoCase(name, name_length, "color")) {
            style->color = LookupCssColor(value, vn);
        } else if (EqualNoCase(name, name_length, "background-color") || EqualNoCase(name, name_length, "background")) {
            // "none" leaves no background colour of its own and is recorded as white.
            style->background = vn >= 4 && StartsNoCase(value, vn, "none") ? 0xFFFFFF : LookupCssColor(value, vn);
        } else if (EqualNoCase(name, name_length, "visibility")) {
            if (EqualNoCase(value, vn, "hidden") || EqualNoCase(value, vn, "collapse")) style->flags |= kCssHidden;
        } else if (EqualNoCase(name, name_length, "display")) {
            if (EqualNoCase(value, vn, "none")) style->flags |= kCssDisplayNone;
        } else if (EqualNoCase(name, name_length, "font-size")) {
            // Clears the size bits before setting the new class, so with "font-size:1px;
            // font-size:12px" the second one counts, while the hidden and display flags are kept.
            style->flags = (style->flags & ~0xF0u) | FontSizeClass(value, vn);
        }
        ++i;  // past the ';'
    }
}

void BlankStyleComments(char* text, int64_t length) {
    const int64_t n = Resolve(text, length);
    auto blank = [&](const char* open, const char* close) {
        const int64_t on = static_cast<int64_t>(std::strlen(open)), cn = static_cast<int64_t>(std::strlen(close));
        for (int64_t i = 0; i + on <= n; ++i) {
            if (std::memcmp(text + i, open, static_cast<size_t>(on)) != 0) continue;
            int64_t j = i + on;
            while (j + cn <= n && std::memcmp(text + j, close, static_cast<size_t>(cn)) != 0) ++j;
            // A comment that is not closed is blanked to the end of the text.
            const int64_t stop = j + cn <= n ? j + cn : n;
            std::memset(text + i, ' ', static_cast<size_t>(stop - i));
            // The loop's own increment then lands on the first byte after the comment, so blanked
            // text is not scanned again.
            i = stop - 1;
        }
    };
    // The passes run one after the other over the same buffer, so an opening mark blanked by one
    // pass is no longer seen by the next.
    blank("//", "\n");
    blank("/*", "*/");
    blank("<!--", "-->");
}

// Returns null when either allocation fails, releasing the rule array if only the second one does.
// The finished sheet owns the array and must be given back through Release.
CssStyleSheet* CssStyleSheet::Create(const VEXAllocator* allocator) {
    void* rules = VEXMalloc(allocator, 128 * sizeof(CssRule));
    if (rules == nullptr) return nullptr;
    void* block = VEXMalloc(allocator, sizeof(CssStyleSheet));
    if (block == nullptr) {
        VEXFree(allocator, rules);
        return nullptr;
    }
    return new (block) CssStyleSheet(allocator, static_cast<CssRule*>(rules));
}

void CssStyleSheet::Release(CssStyleSheet* sheet) {
    if (sheet == nullptr) return;
    // Taken out first because the allocator is still needed to free the sheet that holds it.
    const VEXAllocator* allocator = sheet->allocator_;
    for (int64_t i = 0; i < sheet->count_; ++i) VEXFree(allocator, sheet->rules_[i].selector);
    VEXFree(allocator, sheet->rules_);
    vex::Delete(allocator, sheet);
}

// Appends a rule with its own NUL-terminated copy of the selector and does not look for
// duplicates. The order of the array is broken until SortAndMerge runs. Throws when memory runs
// out.
void CssStyleSheet::Add(const char* selector, int64_t length, const CssStyle& style) {
    if (count_ == capacity_) {
        void* grown = vex::ResizeArray(allocator_, rules_, static_cast<size_t>(capacity_ + 32));
        if (grown == nullptr) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        rules_ = static_cast<CssRule*>(grown);
        capacity_ += 32;
    }
    auto* copy = static_cast<char*>(VEXMalloc(allocator_, static_cast<size_t>(length) + 1));
    if (copy == nullptr) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    std::memcpy(copy, selector, static_cast<size_t>(length));
    copy[length] = 0;
    // The count goes up only after both allocations have succeeded, so a failure leaves no
    // half-filled rule behind for Release to free.
    CssRule& r = rules_[count_++];
    r = CssRule{copy, static_cast<uint64_t>(length), kCssUnsetColor, kCssUnsetColor, 0, next_order_++};
    Merge(r, style);
}

// Restores the sorted, duplicate-free order that Find needs. Rules before first_new must already
// be in that order; those from first_new on may be in any order.
void CssStyleSheet::SortAndMerge(int64_t first_new) {
    auto compare = [](const CssRule& x, const CssRule& y) {
        return CompareNoCase(x.selector, static_cast<int64_t>(x.selector_length), y.selector,
                             static_cast<int64_t>(y.selector_length));
    };
    // The absorbed rule's selector is freed here because the surviving rule keeps its own copy;
    // the absorbed entry must not be kept afterwards.
    auto fold = [&](CssRule& into, const CssRule& from) {
        Merge(into, CssStyle{from.color, from.background, from.flags});
        VEXFree(allocator_, from.selector);
    };
    // Sort the new rules and fold each equal selector into the first of them met.
    std::sort(rules_ + first_new, rules_ + count_, [&](const CssRule& x, const CssRule& y) {
        const int d = compare(x, y);
        // std::sort does not keep equal elements in place, so the order number decides ties. Equal
        // selectors thus fold in source order, and the later colour wins.
        return d != 0 ? d < 0 : x.order < y.order;
    });
    int64_t end = first_new;
    for (int64_t r = first_new; r < count_; ++r) {
        if (end > first_new && compare(rules_[end - 1], rules_[r]) == 0) {
            fold(rules_[end - 1], rules_[r]);
        } else {
            rules_[end++] = rules_[r];
        }
    }
    count_ = end;
    // With no earlier rules, or no new ones, the array is already sorted as a whole.
    if (first_new == 0 || first_new == end) return;
    // The earlier rules are sorted and unique: place each new rule among them, folding it into an
    // equal one, and copy the stretches between.
    auto* merged = vex::NewArray<CssRule>(allocator_, static_cast<size_t>(capacity_));
    if (merged == nullptr) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    int64_t out = 0;
    int64_t i = 0;
    for (int64_t j = first_new; j < end; ++j) {
        const CssRule& rule = rules_[j];
        // The new rules are sorted too, so the search can start where the last one ended. With
        // earlier a, c, e and new b, c: b copies a and goes after it, c folds into the earlier c,
        // and the tail copy adds e.
        const CssRule* at = std::lower_bound(rules_ + i, rules_ + first_new, rule,
                                             [&](const CssRule& x, const CssRule& y) { return compare(x, y) < 0; });
        const int64_t pos = at - rules_;
        std::memcpy(static_cast<void*>(merged + out), rules_ + i, static_cast<size_t>(pos - i) * sizeof(CssRule));
        out += pos - i;
        i = pos;
        if (i < first_new && compare(rules_[i], rule) == 0) {
            merged[out] = rules_[i++];
            fold(merged[out++], rule);
        } else {
            merged[out++] = rule;
        }
    }
    std::memcpy(static_cast<void*>(merged + out), rules_ + i, static_cast<size_t>(first_new - i) * sizeof(CssRule));
    out += first_new - i;
    // Only the array is freed; the selectors it pointed to now belong to the merged rules.
    VEXFree(allocator_, rules_);
    rules_ = merged;
    count_ = out;
}

// Bisects with the same comparison that SortAndMerge sorts by, and returns null when nothing
// matches. The pointer refers into the rule array, which Add and SortAndMerge can replace, so it
// should not be held while the sheet is being extended.
const CssRule* CssStyleSheet::Find(const char* selector, int64_t length) const {
    int64_t lo = 0, hi = count_;
    while (lo < hi) {
        const int64_t mid = (lo + hi) / 2;
        const int d = CompareNoCase(rules_[mid].selector, static_cast<int64_t>(rules_[mid].selector_length), selector,
                                    length);
        if (d == 0) return &rules_[mid];
        if (d < 0) lo = mid + 1; else hi = mid;
    }
    return nullptr;
}

// Adds the rules of one style block to the sheet, and can be called repeatedly to gather several
// blocks. A null sheet is logged and also returns 0, so the result does not tell the two cases
// apart.
int ParseCssStyleSheet(CssStyleSheet* sheet, const char* text, int64_t length) {
    if (sheet == nullptr) {
        vex_log_false_condition(__FILE__, 770, "cp");
        return 0;
    }
    const int64_t n = Resolve(text, length);
    int64_t i = 0;
    const int64_t first_new = sheet->count_;
    while (i < n) {
        while (i < n && IsSpace(text[i])) ++i;
        const int64_t sel_begin = i;
        while (i < n && text[i] != '{') ++i;
        if (i >= n) break;
        int64_t sel_end = i;
        while (sel_end > sel_begin && IsSpace(text[sel_end - 1])) --sel_end;
        const int64_t block_begin = ++i;
        while (i < n && text[i] != '}') ++i;
        // A block without its '}' is dropped whole, together with the rest of the text.
        if (i >= n) break;
        CssStyle style;
        ParseCssDeclarations(text + block_begin, i - block_begin, &style);
        ++i;
        // Blocks that set nothing tracked here are left out, which keeps the sheet small and its
        // lookups short.
        if (!SetsSomething(style)) continue;
        int64_t item = sel_begin;
        // Splits the selector list at commas and gives every part the same style. The last part
        // ends at sel_end, and stepping one past it ends the loop.
        while (item <= sel_end) {
            int64_t comma = item;
            while (comma < sel_end && text[comma] != ',') ++comma;
            int64_t b = item, e = comma;
            while (b < e && IsSpace(text[b])) ++b;
            while (e > b && IsSpace(text[e - 1])) --e;
            // Skips empty parts and those with a ':', so that a state such as hover is not taken
            // for the normal look: "a, a:hover, .x" adds only "a" and ".x".
            if (e > b && std::memchr(text + b, ':', static_cast<size_t>(e - b)) == nullptr) {
                sheet->Add(text + b, e - b, style);
            }
            item = comma + 1;
        }
    }
    // Sorting once after the whole text costs less than keeping order on each Add, and first_new
    // marks where this text's rules begin.
    if (sheet->count_ > first_new) sheet->SortAndMerge(first_new);
    return 0;
}

CssStyle ComputeElementStyle(const CssStyleSheet* sheet, const char* tag, const char* class_name, const char* style,
                             const char* id) {
    CssStyle result;
    if (sheet == nullptr) {
        vex_log_false_condition(__FILE__, 950, "cp");
        return result;
    }
    // An empty tag lets the formats below still produce valid keys, such as ".name" from "%s.%s".
    if (tag == nullptr) tag = "";
    char key[kCssSelectorKeyRoom];
    auto find = [&](const char* format, const char* a, const char* b) -> const CssRule* {
        int k = b != nullptr ? snprintf(key, sizeof key, format, a, b) : snprintf(key, sizeof key, format, a);
        if (k < 0) return nullptr;
        // snprintf returns the length the full key would have had, so a key that was cut must be
        // limited to what the buffer holds before Find reads it.
        if (k >= static_cast<int>(sizeof key)) k = sizeof key - 1;
        return sheet->Find(key, k);
    };
    auto take = [&](const CssRule* r) {
        result.color = r->color;
        result.background = r->background;
        result.flags = r->flags;
    };
    if (sheet->size() != 0) {
        const CssRule* r = nullptr;
        // Takes one rule at most: with a class, "tag.class" is tried before the more general
        // ".class"; without one, the bare tag is looked up.
        if (class_name != nullptr) {
            r = find("%s.%s", tag, class_name);
            if (r == nullptr) r = find(".%s", class_name, nullptr);
        } else {
            r = sheet->Find(tag, static_cast<int64_t>(std::strlen(tag)));
        }
        if (r != nullptr) take(r);
    }
    if (style != nullptr) {
        CssStyle inline_style;
        ParseCssDeclarations(style, -1, &inline_style);
        if (inline_style.color != kCssUnsetColor) result.color = inline_style.color;
        if (inline_style.background != kCssUnsetColor) result.background = inline_style.background;
        result.flags |= inline_style.flags;
    }
    if (id != nullptr && sheet->size() != 0) {
        const CssRule* r = find("%s#%s", tag, id);
        if (r == nullptr) r = find("#%s", id, nullptr);
        if (r == nullptr) r = find("*#%s", id, nullptr);
        if (r != nullptr) take(r);
    }
    return result;
}

// Converts sRGB to CIE L*a*b* by way of linear light and XYZ, so that distances follow perception
// better than distances in RGB.
void ColorToLab(uint32_t rgb, double lab[3]) {
    auto linear = [](uint32_t channel) {
        const double c = channel / 255.0;
        // Undoes the sRGB gamma curve and scales to 0 to 100, the range the white point divisors
        // below expect.
        return (c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4)) * 100;
    };
    const double r = linear((rgb >> 16) & 0xFF), g = linear((rgb >> 8) & 0xFF), b = linear(rgb & 0xFF);
    const double x = 0.412453 * r + 0.357580 * g + 0.180423 * b;
    const double y = 0.212671 * r + 0.715160 * g + 0.072169 * b;
    const double z = 0.019334 * r + 0.119193 * g + 0.950227 * b;
    // The straight line near zero replaces the cube root where it becomes too steep. For black it
    // gives 0.1379, and 116 * 0.1379 - 16 brings the lightness to 0.
    auto f = [](double t) { return t > 0.008856451679035631 ? std::cbrt(t) : 7.787037037037037 * t + 0.13793103448275862; };
    const double fy = f(y / 100);
    lab[0] = 116 * fy - 16;
    lab[1] = 500 * (f(x / 95.047) - fy);
    lab[2] = 200 * (fy - f(z / 108.883));
}

// The CIEDE2000 colour difference with all three parametric weights at 1. Angles are kept in
// degrees and converted with kRad for the trigonometric calls.
double Ciede2000(const double lab1[3], const double lab2[3]) {
    constexpr double kPi = 3.14159265358979323846;
    constexpr double kRad = kPi / 180;
    const double L1 = lab1[0], a1 = lab1[1], b1 = lab1[2];
    const double L2 = lab2[0], a2 = lab2[1], b2 = lab2[2];
    const double c_mean = (std::hypot(a1, b1) + std::hypot(a2, b2)) / 2;
    const double c7 = std::pow(c_mean, 7);
    // Stretches a* for colours of low chroma; the constant is 25 to the seventh power. The factor
    // is near 1.5 for greys and falls towards 1 for vivid colours.
    const double g = 0.5 * (1 - std::sqrt(c7 / (c7 + 6103515625.0)));
    const double a1p = (1 + g) * a1, a2p = (1 + g) * a2;
    const double c1p = std::hypot(a1p, b1), c2p = std::hypot(a2p, b2);
    auto hue = [&](double b, double ap) {
        // A grey has no hue, so it is given 0 explicitly.
        if (b == 0 && ap == 0) return 0.0;
        double h = std::atan2(b, ap) / kRad;
        return h < 0 ? h + 360 : h;
    };
    const double h1 = hue(b1, a1p), h2 = hue(b2, a2p);
    const double dL = L2 - L1, dC = c2p - c1p;
    double dh = 0;
    if (c1p * c2p != 0) {
        dh = h2 - h1;
        // Takes the short way round the hue circle: from 350 to 10 the raw difference is -340,
        // which becomes 20. The small margin keeps opposite hues from switching branch through
        // rounding.
        if (dh > 180.000001) dh -= 360;
        else if (dh < -180.000001) dh += 360;
    }
    const double dH = 2 * std::sqrt(c1p * c2p) * std::sin(dh / 2 * kRad);
    const double L_mean = (L1 + L2) / 2, cp_mean = (c1p + c2p) / 2;
    // When one colour has no chroma its hue is 0, so the plain sum is the other colour's hue and
    // must not be halved.
    double h_mean = h1 + h2;
    if (c1p * c2p != 0) {
        if (std::fabs(h1 - h2) <= 180.000001) h_mean = (h1 + h2) / 2;
        else if (h1 + h2 < 360) h_mean = (h1 + h2 + 360) / 2;
        else h_mean = (h1 + h2 - 360) / 2;
    }
    const double t = 1 - 0.17 * std::cos((h_mean - 30) * kRad) + 0.24 * std::cos(2 * h_mean * kRad) +
                     0.32 * std::cos((3 * h_mean + 6) * kRad) - 0.20 * std::cos((4 * h_mean - 63) * kRad);
    const double d_theta = 30 * std::exp(-std::pow((h_mean - 275) / 25, 2));
    const double cp7 = std::pow(cp_mean, 7);
    const double rc = 2 * std::sqrt(cp7 / (cp7 + 6103515625.0));
    const double l50 = (L_mean - 50) * (L_mean - 50);
    const double sl = 1 + 0.015 * l50 / std::sqrt(20 + l50);
    const double sc = 1 + 0.045 * cp_mean;
    const double sh = 1 + 0.015 * cp_mean * t;
    // The rotation term couples the chroma and hue differences around hue 275, the blues, and
    // fades quickly away from there.
    const double rt = -std::sin(2 * d_theta * kRad) * rc;
    const double l = dL / sl, c = dC / sc, h = dH / sh;
    return std::sqrt(l * l + c * c + h * h + rt * c * h);
}

// Mode 0 is the plain Euclidean distance in Lab, about 100 between black and white; mode 1 is
// CIEDE2000. The two scales differ, so a threshold chosen for one does not carry over to the
// other. Any other mode throws.
double ColorDifference(uint32_t a, uint32_t b, int mode) {
    if (mode != 0 && mode != 1) throw VEXErrorException(VEX_ERROR_INVALID_ARGUMENT);
    double la[3], lb[3];
    ColorToLab(a, la);
    ColorToLab(b, lb);
    if (mode == 0) {
        return std::sqrt((la[0] - lb[0]) * (la[0] - lb[0]) + (la[1] - lb[1]) * (la[1] - lb[1]) +
                         (la[2] - lb[2]) * (la[2] - lb[2]));
    }
    return Ciede2000(la, lb);
}

}  // namespace zel
