/*
 * Splits a host name at its separators, converts each label on its own and joins the results with
 * '.'. Both directions share this walk and differ in the separator test and the label converter
 * they pass in. Labels that need no conversion are copied as they are; the others go through the
 * Punycode coder in fixed stack buffers, which is why label length is checked first. A failing
 * label stops the walk, and the output then holds the part converted so far.
 */
#include "idna.h"

#include <cwctype>
#include <new>

#include "punycode.h"

namespace netweave {

namespace {

constexpr size_t kMaxLabel = 256;
// Counts the code alone, without "xn--", so a converted label can reach 260 characters.
constexpr punycode_uint kEncodeCapacity = 256;
constexpr punycode_uint kDecodeCapacity = 1024;
constexpr wchar_t kPrefix[] = L"xn--";
constexpr size_t kPrefixLength = 4;

bool IsAsciiSeparator(wchar_t c) { return c == L'.'; }
bool IsAnySeparator(wchar_t c) { return c == 0x002E || c == 0x3002 || c == 0xFF0E || c == 0xFF61; }

// Appends to `out`. "bücher" has one code point above 127, so it is encoded to "bcher-kva" and
// written as "xn--bcher-kva".
oxa::result_t LabelToAscii(const wchar_t* label, size_t length, std::wstring& out) {
    if (length > kMaxLabel) return oxa::result::OutOfSpace;
    bool ascii = true;
    // The unsigned cast makes a negative wchar_t a large number, so it does not pass for ASCII.
    for (size_t i = 0; i < length; ++i) ascii = ascii && static_cast<uint32_t>(label[i]) <= 127;
    if (ascii) {
        out.append(label, length);
        return oxa::result::NoError;
    }
    punycode_uint points[kMaxLabel];
    for (size_t i = 0; i < length; ++i) points[i] = static_cast<punycode_uint>(label[i]);
    char encoded[kEncodeCapacity];
    punycode_uint written = kEncodeCapacity;
    if (punycode_encode(static_cast<punycode_uint>(length), points, nullptr, &written, encoded) != punycode_success) {
        return oxa::result::UnspecifiedError;
    }
    out.append(kPrefix);
    for (punycode_uint i = 0; i < written; ++i) out.push_back(static_cast<wchar_t>(encoded[i]));
    return oxa::result::NoError;
}

// A label of exactly "xn--" has no code after the prefix and does not count as encoded; it is
// copied as it is.
bool HasPrefix(const wchar_t* label, size_t length) {
    if (length <= kPrefixLength) return false;
    for (size_t i = 0; i < kPrefixLength; ++i) {
        if (std::towlower(static_cast<wint_t>(label[i])) != std::towlower(static_cast<wint_t>(kPrefix[i]))) {
            return false;
        }
    }
    return true;
}

oxa::result_t LabelToUnicode(const wchar_t* label, size_t length, std::wstring& out) {
    if (length > kMaxLabel) return oxa::result::OutOfSpace;
    if (!HasPrefix(label, length)) {
        out.append(label, length);
        return oxa::result::NoError;
    }
    // Large enough without a further check, as a label of 256 characters leaves 252 after the
    // prefix.
    char code[kMaxLabel];
    const size_t code_length = length - kPrefixLength;
    for (size_t i = 0; i < code_length; ++i) {
        const auto c = static_cast<uint32_t>(label[kPrefixLength + i]);
        // Checked before the narrowing below, which could otherwise turn a wide character into a
        // valid digit.
        if (c > 127) return oxa::result::UnspecifiedError;
        code[i] = static_cast<char>(c);
    }
    punycode_uint points[kDecodeCapacity];
    punycode_uint written = kDecodeCapacity;
    if (punycode_decode(static_cast<punycode_uint>(code_length), code, &written, points, nullptr) !=
        punycode_success) {
        return oxa::result::UnspecifiedError;
    }
    for (punycode_uint i = 0; i < written; ++i) out.push_back(static_cast<wchar_t>(points[i]));
    return oxa::result::NoError;
}

// `out` is cleared before `name` is read, so the two must be different strings.
template <typename IsSeparator, typename Convert>
oxa::result_t ConvertLabels(const std::wstring& name, std::wstring& out, IsSeparator is_separator, Convert convert) {
    out.clear();
    try {
        size_t start = 0;
        // Runs one step past the end so that the last label is handled like the others. Empty
        // labels are skipped but their separators are kept: "a..b." comes out with all three dots,
        // and none is added at the end.
        for (size_t i = 0; i <= name.size(); ++i) {
            if (i < name.size() && !is_separator(name[i])) continue;
            if (i > start) {
                const oxa::result_t rc = convert(name.data() + start, i - start, out);
                if (oxa::Failed(rc)) return rc;
            }
            if (i < name.size()) out.push_back(L'.');
            start = i + 1;
        }
    } catch (const std::bad_alloc&) {
        return oxa::result::UnspecifiedError;
    }
    return oxa::result::NoError;
}

}  // namespace

oxa::result_t IdnaToAscii(const std::wstring& name, std::wstring& out) {
    return ConvertLabels(name, out, IsAnySeparator, LabelToAscii);
}

oxa::result_t IdnaToUnicode(const std::wstring& name, std::wstring& out) {
    return ConvertLabels(name, out, IsAsciiSeparator, LabelToUnicode);
}

}  // namespace netweave
