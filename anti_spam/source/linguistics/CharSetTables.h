#pragma once

// The character sets built into the library for the five languages.

#include <cstdint>

namespace lingtables {

extern const uint8_t kUpper1251[256];
extern const uint8_t kLower1251[256];
extern const uint8_t kUpper1252[256];
extern const uint8_t kLower1252[256];

struct BuiltInSet {
    const uint32_t* classes;
    const uint8_t* upper;
    const uint8_t* lower;
    const uint8_t* folding;
    const uint8_t* allowed;
    const uint16_t* keys;
    int code_page;
};

// Null for a language without a built-in set.
const BuiltInSet* BuiltInFor(int lcid);

}  // namespace lingtables
