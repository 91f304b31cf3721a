/*
 * Embeds the word files as NUL-ended text and splits them into lists on the first call to
 * BuiltInList. Each list is built twice, once converted to the language's 8-bit code page and once
 * in UTF-8. The results sit in a function-local static, so returned pointers stay good until the
 * program's static objects are destroyed, and later calls only search the source table.
 */
#include "WordLists.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pcommon/convert.h"

// The lists are plain UTF-8 files, one word a line, assembled into the library as they are.
#define LING_LIST(name)                                                         \
    asm(".section .rodata\n"                                                    \
        ".hidden ling_list_" #name "\n"                                         \
        ".globl ling_list_" #name "\n"                                          \
        "ling_list_" #name ":\n"                                                \
        ".incbin \"" LING_WORDS_DIR "/" #name ".txt\"\n"                        \
        ".byte 0\n"                                                             \
        ".previous\n");                                                         \
    extern "C" const char ling_list_##name[];

// A new list needs an entry here, a row in kSources, and a higher count in the three places that
// say 15.
LING_LIST(stop_1031)
LING_LIST(stop_1033)
LING_LIST(stop_1034)
LING_LIST(stop_1036)
LING_LIST(stop_1049)
LING_LIST(suffix_1031)
LING_LIST(suffix_1033)
LING_LIST(suffix_1034)
LING_LIST(suffix_1036)
LING_LIST(suffix_1049)
LING_LIST(except_1031)
LING_LIST(except_1033)
LING_LIST(except_1034)
LING_LIST(except_1036)
LING_LIST(except_1049)

namespace ling {

namespace {

struct Source {
    ListKind kind;
    int lcid;
    const char* text;
};

// The row number is also the index into AllLists::lists, so BuiltInList finds a list by finding
// its row.
const Source kSources[] = {
    {ListKind::kStopWords, 1031, ling_list_stop_1031},   {ListKind::kStopWords, 1033, ling_list_stop_1033},
    {ListKind::kStopWords, 1034, ling_list_stop_1034},   {ListKind::kStopWords, 1036, ling_list_stop_1036},
    {ListKind::kStopWords, 1049, ling_list_stop_1049},   {ListKind::kSuffixes, 1031, ling_list_suffix_1031},
    {ListKind::kSuffixes, 1033, ling_list_suffix_1033},  {ListKind::kSuffixes, 1034, ling_list_suffix_1034},
    {ListKind::kSuffixes, 1036, ling_list_suffix_1036},  {ListKind::kSuffixes, 1049, ling_list_suffix_1049},
    {ListKind::kExceptions, 1031, ling_list_except_1031}, {ListKind::kExceptions, 1033, ling_list_except_1033},
    {ListKind::kExceptions, 1034, ling_list_except_1034}, {ListKind::kExceptions, 1036, ling_list_except_1036},
    {ListKind::kExceptions, 1049, ling_list_except_1049},
};

// Decodes one code point at a time and writes one byte for each. For "ü", bytes C3 BC, the lead
// gives 3, and 3 << 6 | 0x3C is 0xFC, its ISO-8859-1 byte. Outside Russian, a code point from
// 0x100 up becomes '?'.
std::string To8Bit(const std::string& utf8, int lcid) {
    std::string out;
    const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
    const uint8_t* end = p + utf8.size();
    while (p < end) {
        uint32_t cp = *p;
        int n = 1;
        if (cp >= 0xF0) {
            cp &= 0x07, n = 4;
        } else if (cp >= 0xE0) {
            cp &= 0x0F, n = 3;
        } else if (cp >= 0xC0) {
            cp &= 0x1F, n = 2;
        }
        // The end check keeps a sequence cut off at the end of the word from reading past it.
        for (int i = 1; i < n && p + i < end; ++i) {
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        p += n;
        if (lcid == 1049) {
            out += static_cast<char>(cp < 0x80 ? cp : cp_unicode_to_8bit_char(static_cast<uint16_t>(cp), CP_WINDOWS_1251));
        } else {
            out += static_cast<char>(cp < 0x100 ? cp : '?');
        }
    }
    return out;
}

// The list points into pointers, and pointers into strings, so neither vector may change once the
// list is set.
struct Built {
    std::vector<std::string> strings;
    std::vector<const char*> pointers;
    WordList list{nullptr, 0};
};

struct AllLists {
    Built lists[15][2];

    AllLists() {
        for (size_t i = 0; i < 15; ++i) {
            std::vector<std::string> words;
            const char* text = kSources[i].text;
            while (*text != '\0') {
                const char* line_end = std::strchr(text, '\n');
                // The last line may lack a newline; its length then runs to the terminating NUL,
                // and the step below lands on that NUL to end the loop. Blank lines are dropped.
                const size_t n = line_end == nullptr ? std::strlen(text) : static_cast<size_t>(line_end - text);
                if (n > 0) {
                    words.emplace_back(text, n);
                }
                text += n + (line_end == nullptr ? 0 : 1);
            }
            for (int utf8 = 0; utf8 < 2; ++utf8) {
                Built& b = lists[i][utf8];
                for (const std::string& w : words) {
                    b.strings.push_back(utf8 != 0 ? w : To8Bit(w, kSources[i].lcid));
                }
                // Pointers are taken only after all strings are in: a growing vector moves its
                // strings, and short ones keep their characters inside the object, so earlier
                // pointers would dangle.
                for (const std::string& s : b.strings) {
                    b.pointers.push_back(s.c_str());
                }
                b.list = WordList{b.pointers.data(), b.pointers.size()};
            }
        }
    }
};

}  // namespace

const WordList* BuiltInList(ListKind kind, int lcid, bool utf8) {
    // Built once on first use; the language makes concurrent first callers wait until construction
    // is done.
    static const AllLists all;
    for (size_t i = 0; i < 15; ++i) {
        if (kSources[i].kind == kind && kSources[i].lcid == lcid) {
            return &all.lists[i][utf8 ? 1 : 0].list;
        }
    }
    return nullptr;
}

}  // namespace ling
