#pragma once

// A variable of the updater and cloud configuration, kept by value in vectors.

#include <cstdint>

#include "oxa/rtl/string.h"

namespace oxa {

struct UpdaterVariable {
    u16string_t name;
    u16string_t value;
    uint32_t flag = 0;
    u16string_t third_text;
    void* pointer = nullptr;
    uint32_t number = 0;
    u16string_t fourth_text;

    UpdaterVariable() = default;
    // Null texts are taken as empty.
    UpdaterVariable(const char16_t* name_text, const char16_t* value_text, uint32_t flag_value)
        : name(name_text), value(value_text), flag(flag_value) {}
};

}  // namespace oxa
