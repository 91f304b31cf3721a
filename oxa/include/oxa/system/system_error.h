#pragma once

// A platform error kept with its text: an errno value, or a dynamic-loader failure with the
// loader's message.

#include <cstdint>

#include "oxa/rtl/string.h"

namespace oxa {

struct SystemError {
    static constexpr int32_t kDynamicLoader = -2;

    int32_t code = 0;  // 0 none, an errno value, or kDynamicLoader
    string_t message;

    SystemError() = default;

    static SystemError FromErrno(int value) {
        SystemError error;
        error.code = value;
        return error;
    }
    // Copies the loader's zero-terminated text (dlerror); a null text leaves the message empty.
    static SystemError FromDlError(const char* text) {
        SystemError error;
        error.code = kDynamicLoader;
        if (text != nullptr) error.message.append(text);
        return error;
    }
};

}  // namespace oxa
