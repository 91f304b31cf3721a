#pragma once

// The anti-spam engine's working paths, and the way the drivers write result codes in their lines.

#include <string>

#include "oxa/rtl/result.h"
#include "oxa/rtl/string.h"

namespace vexsdk {

// A slash between base and name unless the base is empty or ends in one; an empty name leaves the
// base unchanged.
std::string JoinEnginePath(const std::string& base, const std::string& name);

struct EnginePaths {
    explicit EnginePaths(const std::string& working_dir);

    oxa::u16string_t root;
    oxa::u16string_t service;
    oxa::u16string_t local;
    oxa::u16string_t plugins;
    oxa::u16string_t tmp;
    oxa::u16string_t db;
};

// UTF-16 of a UTF-8 text; an invalid one throws oxa::CheckResultFailedException.
oxa::u16string_t ToU16(const std::string& text);
std::string ToU8(const oxa::u16string_t& text);

// "0x" + eight lower-case hex digits + " (" + the code's text + ")".
std::string FormatResult(oxa::result_t code);

}  // namespace vexsdk
