#pragma once

// A named value that the updater and the cloud configuration hand to their modules, kept by value
// in vectors. Copies share the allocators of the source's strings.

#include <cstdint>

#include "oxa/rtl/string.h"

namespace oxa {

struct UpdaterVariable {
    u16string_t name;
    u16string_t value;
    uint32_t flag = 0;
    u16string_t first_further_text;
    void* further_reference = nullptr;
    uint32_t further_number = 0;
    u16string_t second_further_text;

    UpdaterVariable() = default;
    // Null texts are taken as empty.
    UpdaterVariable(const char16_t* name_text, const char16_t* value_text, uint32_t flag_value)
        : name(name_text), value(value_text), flag(flag_value) {}
};

// The element size that the record's list descriptor reports.
static_assert(sizeof(UpdaterVariable) == 216);

}  // namespace oxa
