/*
 * Maps a two-letter language code to its Windows locale identifier by exact, case-sensitive
 * comparison, so "EN" and "en-US" both give 0.
 */
#include "LanguageCodes.h"

#include <cstring>

uint32_t LanguageCodeToLcid(const char* code) {
    if (code == nullptr || strlen(code) != 2) return 0;
    static const struct {
        const char* code;
        uint32_t lcid;
    } kLanguages[] = {{"ru", 1049}, {"en", 1033}, {"de", 1031}, {"fr", 1036}, {"es", 1034}};
    for (const auto& l : kLanguages) {
        if (strcmp(code, l.code) == 0) return l.lcid;
    }
    return 0;
}
