#pragma once

// UTF-16 paths to UTF-8 for the file system. Surrogate pairs become one four-byte character; a
// lone surrogate has no UTF-8 form, so it is refused rather than written as three bytes that name
// another file.

#include <string>

#include "oxa/rtl/result.h"

// 0 and the whole text in `out`; InvalidArgument for a broken pair (out untouched);
// OutOfMemory when out cannot grow.
oxa::result_t Utf16PathToUtf8(const char16_t* text, std::string& out);
