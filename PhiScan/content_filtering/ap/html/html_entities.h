#pragma once

// Named character references and the ASCII character tests of the module's text and HTML readers.
// Everything works on single 32-bit characters; case folding is ASCII-only on purpose, so that the
// lexicon, the HTML reader and the checkers agree on what a word is. The functions keep no state.

#include <array>
#include <cstdint>
#include <string_view>

namespace ap {

struct HtmlEntity {
    std::wstring_view name;
    uint32_t code_point;
};

// 124 references, sorted by name character by character (capitals first). "nbsp" is a plain space
// here, since the readers treat a no-break space as part of a word otherwise.
extern const std::array<HtmlEntity, 124> HtmlEntityMap;

// The code point of the reference between '&' and ';' (neither included), or 0 when the name is not
// in the table or is malformed. Numeric forms: "#" and up to four decimal digits, or "#x" and up to
// three hexadecimal digits; a value of 0 cannot be told from a failure.
uint32_t LookupHtmlEntity(std::wstring_view name);

constexpr wchar_t AsciiToLower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + 32) : c; }
constexpr bool IsAsciiLetter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }
constexpr bool IsAsciiDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }
constexpr bool IsAsciiAlnum(wchar_t c) { return IsAsciiLetter(c) || IsAsciiDigit(c); }
// Space, tab, line feed and carriage return only: vertical tab, form feed and no-break space are not.
constexpr bool IsHtmlSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r'; }

}  // namespace ap
