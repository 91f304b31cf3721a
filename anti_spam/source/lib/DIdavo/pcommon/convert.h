#pragma once

// Code-page names and recoding: in place between the Cyrillic single-byte code pages and from
// UTF-8 with built-in tables; every other conversion goes to the code-page conversion library
// found in the library context.

#include <cstdint>

#include "DIdavo/EString.h"

struct dynamic_context_t;

enum : uint32_t {
    CP_NONE = 0,
    CP_US_ASCII = 1,
    CP_UCS2 = 2,
    CP_ISO_8859_2 = 3,
    CP_WINDOWS_1251 = 4,
    CP_ISO_8859_1 = 5,
    CP_MAC_CYRILLIC = 11,
    CP_IBM866 = 12,
    CP_KOI8_R = 13,
    CP_ISO_8859_5 = 16,
    CP_UTF7 = 21,
    CP_UTF8 = 22,
};

// The conversion library's id for the name; 0 when unknown or unavailable.
uint32_t CPname2i(const dynamic_context_t* context, const char* name);
const char* cp_id_to_name(uint32_t id);

// Lengths below 0 mean up to the NUL.
int64_t cp_recode_8bit_inplace(char* text, int64_t length, uint32_t source_id, uint32_t target_id);
int64_t cp_utf8_to_8bit_inplace(char* text, int64_t length, uint32_t target_id);
uint8_t cp_unicode_to_8bit_char(uint16_t code_point, uint32_t target_id);
uint8_t cp_utf8_first_char_to_8bit(const char* text, uint32_t target_id);

// status: an engine error code telling why a conversion failed.
bool cp_convert_string(const dynamic_context_t* context, const char* source, int64_t length, uint32_t source_id,
                       TEString<char>* destination, uint32_t target_id, bool lenient, int* status);
bool cp_convert(const dynamic_context_t* context, const char* source, int64_t length, uint32_t source_id,
                TEString<char>* destination, uint32_t target_id, bool lenient);
bool cp_convert_in_place(const dynamic_context_t* context, TEString<char>* text, uint32_t source_id,
                         uint32_t target_id);

char* cp1251_to_lower(char* text);
char* cp1251_to_upper(char* text);
uint8_t cp1251_char_to_upper(uint8_t byte);
bool cp1251_is_upper(uint8_t byte);
bool cp1251_is_cyrillic_letter(uint8_t byte);
char* cp1251_yo_to_ye(char* text);
uint32_t cp_short_name_to_id(const char* name);
const char* cp_id_to_short_name(uint32_t id);
