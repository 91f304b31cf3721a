#pragma once

#include <cstdint>

// "ru" 1049, "en" 1033, "de" 1031, "fr" 1036, "es" 1034; anything else 0.
uint32_t LanguageCodeToLcid(const char* code);
