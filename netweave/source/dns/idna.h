#pragma once

// Host names between Unicode and their ASCII-compatible form, label by label, without nameprep:
// no case folding, mapping or normalisation, so a name keeps its letters as the caller wrote them.

#include <string>

#include "oxa/rtl/result.h"

namespace netweave {

// Labels are separated by U+002E, U+3002, U+FF0E and U+FF61, each written as '.'; a label holding a
// code point above 127 becomes "xn--" and its Punycode. OutOfSpace for a label of more than 256
// code points, UnspecifiedError when a label's code does not fit 256 characters.
oxa::result_t IdnaToAscii(const std::wstring& name, std::wstring& out);

// Labels are separated by U+002E only; one longer than 4 characters that begins with "xn--" in
// either case is decoded. OutOfSpace for a label of more than 256 characters, UnspecifiedError for
// a label that does not decode.
oxa::result_t IdnaToUnicode(const std::wstring& name, std::wstring& out);

}  // namespace netweave
