#pragma once

// The built-in code-page tables, written by make_cp_tables.py.

#include <cstdint>

namespace cp_tables {

extern const uint8_t k1251ToKoi8r[256];
extern const uint8_t kKoi8rTo1251[256];
extern const uint8_t k1251ToIbm866[256];
extern const uint8_t kIbm866To1251[256];
extern const uint8_t k1251ToMac[256];
extern const uint8_t kMacTo1251[256];
extern const uint8_t k1251ToIso88595[256];
extern const uint8_t kIso88595To1251[256];

// Code point high byte to a page indexed by the low byte; '?' where the code page lacks it.
extern const uint8_t* const kUtf8To4[256];
extern const uint8_t* const kUtf8To5[256];
extern const uint8_t* const kUtf8To11[256];
extern const uint8_t* const kUtf8To12[256];
extern const uint8_t* const kUtf8To13[256];
extern const uint8_t* const kUtf8To16[256];

}  // namespace cp_tables
