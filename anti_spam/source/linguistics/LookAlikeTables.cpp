/*
 * Decides whether a word with look-alike letters should be rewritten in Latin or Cyrillic, and
 * rewrites it, by three 256-byte tables: a script class per byte and one map per script. The
 * tables are the constexpr ones below, a heap copy of three storage sections, or pointers into the
 * storage itself. Choosing a set first drops the previous one, so a failed load leaves no tables.
 * DecideConversion yields the type that ConvertWord takes, and both read characters through
 * ByteOf, which hands non-ASCII UTF-8 to WideByteOf and its cache.
 */
#include "LookAlikeTables.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "CodepageText.h"
#include "DIdavo/VexMemory.h"
#include "LingCodes.h"
#include "Sections.h"
#include "pcommon/convert.h"
#include "transcode_interface.h"

namespace {

constexpr size_t kTable = 256;

struct Pair {
    uint8_t from, to;
};

// Class 1 marks Latin letters for which the Cyrillic map has no entry, such as D (0x44); class 2
// marks Cyrillic letters for which the Latin map has none, such as 0xC1. Other bytes stay 0 and
// say nothing about the script. The classes are separate bits, so DecideConversion can OR them
// over a word.
constexpr std::array<uint8_t, 256> BuildClasses() {
    std::array<uint8_t, 256> t{};
    for (const uint8_t b : {0x44, 0x46, 0x47, 0x49, 0x4A, 0x4C, 0x4E, 0x51, 0x52, 0x53, 0x55, 0x56, 0x57,
                            0x5A, 0x64, 0x66, 0x68, 0x69, 0x6A, 0x71, 0x73, 0x74, 0x76, 0x77, 0x7A}) {
        t[b] = 1;
    }
    for (const uint8_t b : {0xA8, 0xB8, 0xC1, 0xC3, 0xC4, 0xC6, 0xC8, 0xC9, 0xCB, 0xCF, 0xD4, 0xD6, 0xD7, 0xD8, 0xD9,
                            0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF, 0xE2, 0xE3, 0xE4, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xEB,
                            0xEC, 0xED, 0xEF, 0xF2, 0xF4, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF}) {
        t[b] = 2;
    }
    return t;
}

// Starts from the identity, so a byte without a pair maps to itself; the users of the maps take an
// entry equal to its index to mean "no change".
template <size_t N>
constexpr std::array<uint8_t, 256> BuildMap(const Pair (&pairs)[N]) {
    std::array<uint8_t, 256> t{};
    for (size_t b = 0; b < 256; ++b) {
        t[b] = static_cast<uint8_t>(b);
    }
    for (const Pair& p : pairs) {
        t[p.from] = p.to;
    }
    return t;
}

// Digits are rewritten too: 0x30 (0) becomes 0x4F (O), 0x31 (1) becomes 0x6C (l) and 0x34 (4)
// becomes 0x41 (A).
constexpr Pair kToLatinPairs[] = {
    {0x30, 0x4F}, {0x31, 0x6C}, {0x34, 0x41}, {0xC0, 0x41}, {0xC2, 0x42}, {0xC5, 0x45}, {0xCA, 0x4B}, {0xCC, 0x4D},
    {0xCD, 0x48}, {0xCE, 0x4F}, {0xD0, 0x50}, {0xD1, 0x43}, {0xD2, 0x54}, {0xD3, 0x59}, {0xD5, 0x58}, {0xE0, 0x61},
    {0xE5, 0x65}, {0xEE, 0x6F}, {0xF0, 0x70}, {0xF1, 0x63}, {0xF3, 0x79}, {0xF5, 0x78},
};

// Not the inverse of the Latin map: 0x62 (b) becomes 0xFC, which the Latin map leaves alone. The
// last two pairs stay within Cyrillic and fold 0xA8 and 0xB8 into 0xC5 and 0xE5.
constexpr Pair kToCyrillicPairs[] = {
    {0x30, 0xCE}, {0x33, 0xC7}, {0x36, 0xE1}, {0x41, 0xC0}, {0x42, 0xC2}, {0x43, 0xD1}, {0x45, 0xC5}, {0x48, 0xCD},
    {0x4B, 0xCA}, {0x4D, 0xCC}, {0x4F, 0xCE}, {0x50, 0xD0}, {0x54, 0xD2}, {0x58, 0xD5}, {0x59, 0xD3}, {0x61, 0xE0},
    {0x62, 0xFC}, {0x63, 0xF1}, {0x65, 0xE5}, {0x67, 0xE4}, {0x6B, 0xEA}, {0x6D, 0xF2}, {0x6E, 0xEF}, {0x6F, 0xEE},
    {0x70, 0xF0}, {0x72, 0xE3}, {0x75, 0xE8}, {0x78, 0xF5}, {0x79, 0xF3}, {0xA8, 0xC5}, {0xB8, 0xE5},
};

constexpr std::array<uint8_t, 256> kClasses = BuildClasses();
constexpr std::array<uint8_t, 256> kToLatin = BuildMap(kToLatinPairs);
constexpr std::array<uint8_t, 256> kToCyrillic = BuildMap(kToCyrillicPairs);

// Null without a context; ByteOf then takes each byte of a text as a character of its own, even
// for UTF-8.
transcode_interface* FindCodepage(const dynamic_context_t* context) {
    return context == nullptr
               ? nullptr
               : reinterpret_cast<transcode_interface*>(context_find_interface(context, kCodepageInterfaceId));
}

}  // namespace

LookAlikeTables::LookAlikeTables(const VEXAllocator* allocator, const dynamic_context_t* context)
    : allocator_(allocator), context_(context), codepage_(FindCodepage(context)) {
    UseBuiltIn();
}

LookAlikeTables::~LookAlikeTables() {
    Reset();
    // Reset leaves this cache alone, because what it knows of a character does not depend on the
    // loaded tables; it goes only with the object.
    VEXFree(allocator_, two_byte_);
}

void LookAlikeTables::UseBuiltIn() {
    Reset();
    classes_ = kClasses.data();
    to_latin_ = kToLatin.data();
    to_cyrillic_ = kToCyrillic.data();
}

// Only LoadCopy allocates tables, so owned_ is all there is to free; pointers to the constexpr
// arrays or into a storage are merely dropped. Until a new set is chosen, DecideConversion answers
// 0.
void LookAlikeTables::Reset() {
    if (owned_ != nullptr) {
        VEXFree(allocator_, owned_);
        owned_ = nullptr;
    }
    classes_ = to_latin_ = to_cyrillic_ = nullptr;
}

// Takes the classes, the Latin map and the Cyrillic map from sections base_id + 1 to base_id + 3
// into one block of 768 bytes, so the tables do not depend on the storage afterwards. The members
// are set only once all three are copied.
int LookAlikeTables::LoadCopy(fstorage* storage, uint32_t base_id) {
    Reset();
    if (storage == nullptr) {
        return LP_BAD_ARGUMENT;
    }
    auto* buffer = static_cast<uint8_t*>(VEXMalloc(allocator_, 3 * kTable));
    if (buffer == nullptr) {
        return LP_NO_MEMORY;
    }
    for (uint32_t i = 0; i < 3; ++i) {
        // SectionData refuses a section shorter than 256 bytes, so the copy stays inside it; of a
        // longer one only the first 256 bytes count.
        const uint8_t* data = ling::SectionData(storage, base_id + 1 + i, kTable);
        if (data == nullptr) {
            VEXFree(allocator_, buffer);
            return LP_NO_SECTION;
        }
        std::memcpy(buffer + i * kTable, data, kTable);
    }
    owned_ = buffer;
    classes_ = buffer;
    to_latin_ = buffer + kTable;
    to_cyrillic_ = buffer + 2 * kTable;
    return LP_OK;
}

// Reads the same sections as LoadCopy but points straight into their data. owned_ stays null, so
// Reset will not free them, and the storage must keep that data in place while the tables are in
// use.
int LookAlikeTables::LoadInPlace(fstorage* storage, uint32_t base_id) {
    Reset();
    if (storage == nullptr) {
        return LP_BAD_ARGUMENT;
    }
    const uint8_t* tables[3];
    for (uint32_t i = 0; i < 3; ++i) {
        tables[i] = ling::SectionData(storage, base_id + 1 + i, kTable);
        if (tables[i] == nullptr) {
            return LP_NO_SECTION;
        }
    }
    classes_ = tables[0];
    to_latin_ = tables[1];
    to_cyrillic_ = tables[2];
    return LP_OK;
}

int LookAlikeTables::Save(fstorage* storage, uint32_t base_id) {
    if (storage == nullptr) {
        return LP_BAD_ARGUMENT;
    }
    if (classes_ == nullptr || to_latin_ == nullptr || to_cyrillic_ == nullptr || fstorage_get_flag(storage) != 0) {
        return LP_WRONG_STATE;
    }
    // Addresses of the members, not their values, so that PrepareSection can redirect a member
    // whose section data moves.
    const uint8_t** tables[3] = {&classes_, &to_latin_, &to_cyrillic_};
    for (uint32_t i = 0; i < 3; ++i) {
        // After LoadInPlace the table may lie in the very section about to be resized, so its
        // bytes are put aside before PrepareSection runs.
        uint8_t copy[kTable];
        std::memcpy(copy, *tables[i], kTable);
        uint8_t* data = ling::PrepareSection(storage, base_id + 1 + i, kTable, tables[i]);
        if (data == nullptr) {
            return LP_NO_SECTION;
        }
        std::memcpy(data, copy, kTable);
    }
    return LP_OK;
}

// Gives one byte for a UTF-8 character: windows-1251 if the interface calls it Cyrillic, else
// ISO-8859-1. The bytes 0xD0 0xA0 have index 14 * 64 + 32 = 928 and yield 0xD0, kept as 0x1D0.
uint8_t LookAlikeTables::WideByteOf(const char* text, size_t left, int* length) const {
    // A character met before needs neither the padded copy nor the interface.
    const int index = left >= 2 ? ling::TwoByteIndex(text) : -1;
    if (index >= 0 && two_byte_ != nullptr && two_byte_[index] != 0) {
        *length = 2;
        return static_cast<uint8_t>(two_byte_[index]);
    }
    char pad[ling::kPadSize];
    text = ling::PaddedChar(text, left, pad);
    *length = codepage_->Utf8CharLength(text);
    // A length of zero or less, or one running past the text, counts as 1, so the callers' loops
    // still advance and stay within the word.
    if (*length <= 0 || static_cast<size_t>(*length) > left) {
        *length = 1;
    }
    const bool cyrillic = codepage_->Utf8IsCyrillic(text) != 0;
    const uint8_t byte = cp_utf8_first_char_to_8bit(text, cyrillic ? CP_WINDOWS_1251 : CP_ISO_8859_1);
    if (*length == 2 && index >= 0) {
        // Without memory for the cache the byte is still returned, and the next such character
        // tries the allocation again.
        if (two_byte_ == nullptr) {
            two_byte_ = vex::NewZeroedArray<uint16_t>(allocator_, ling::kTwoByteChars);
        }
        if (two_byte_ != nullptr) {
            // The added 0x100 tells a known character whose byte is 0 from one not met yet.
            two_byte_[index] = static_cast<uint16_t>(0x100 | byte);
        }
    }
    return byte;
}

// One pass collects the scripts seen and whether each map would matter. A class 1 letter beside a
// Cyrillic look-alike, 0x44 0xCE, gives 1; plain "Dog" also has type 1, but the Latin map changes
// nothing in it, so the answer is 0.
int LookAlikeTables::DecideConversion(const char* word, size_t length, int mixed_default, int none_default,
                                      bool utf8) const {
    if (classes_ == nullptr || word == nullptr) {
        return 0;
    }
    if (length == kAllOnes) {
        length = std::strlen(word);
    }
    if (length == 0) {
        return 0;
    }
    unsigned bits = 0;
    bool digits = true, e = false, f = false;
    for (size_t i = 0; i < length;) {
        int n;
        const uint8_t b = ByteOf(word + i, length - i, &n, utf8);
        i += static_cast<size_t>(n);
        bits |= classes_[b];
        digits = digits && b >= '0' && b <= '9';
        // e and f say whether converting to Latin or to Cyrillic has anything to work on: a byte
        // its map changes, or one outside ASCII.
        e = e || b >= 0x80 || (to_latin_ != nullptr && to_latin_[b] != b);
        f = f || b >= 0x80 || (to_cyrillic_ != nullptr && to_cyrillic_[b] != b);
    }
    // A number is left alone whatever the defaults; otherwise "100" with a none_default of 1 would
    // turn into "lOO".
    if (digits) {
        return 0;
    }
    int type = static_cast<int>(bits & 3);
    // Both bits mean that letters peculiar to each script occur together, and no bits that only
    // shared or unclassed characters do; the caller's defaults settle these cases.
    if (type == 3) {
        type = mixed_default;
    } else if (type == 0) {
        type = none_default;
    }
    if ((type == 1 && !e) || (type == 2 && !f)) {
        return 0;
    }
    return type;
}

void LookAlikeTables::ConvertWord(int type, char* out, size_t size, size_t* out_length, const char* word,
                                  size_t length, bool utf8) const {
    const uint8_t* map = type == 1 ? to_latin_ : type == 2 ? to_cyrillic_ : nullptr;
    // Here out is not written at all, not even a NUL; only out_length tells that there is no
    // result.
    if (map == nullptr || out == nullptr || word == nullptr) {
        if (out_length != nullptr) {
            *out_length = 0;
        }
        return;
    }
    if (length == kAllOnes) {
        length = std::strlen(word);
    }
    // The code page in which a mapped byte is read when it is turned back into UTF-8, so it must
    // match the script of the map.
    const char* target = type == 1 ? "ISO-8859-1" : "windows-1251";
    size_t at = 0;
    // Seven free bytes cover a character of up to six and the NUL, so a long word is cut between
    // characters. Testing size >= 7 first keeps size - 7 from wrapping; a smaller buffer receives
    // just the NUL.
    for (size_t i = 0; i < length && size >= 7 && at <= size - 7;) {
        int n;
        const uint8_t b = ByteOf(word + i, length - i, &n, utf8);
        const size_t step = static_cast<size_t>(n) <= length - i ? static_cast<size_t>(n) : length - i;
        const uint8_t mapped = map[b];
        if (!utf8) {
            out[at++] = static_cast<char>(mapped);
        } else if (mapped == b) {
            std::memcpy(out + at, word + i, step);
            at += step;
        } else {
            const char byte = static_cast<char>(mapped);
            const int64_t written = ling::ConvertToUtf8(codepage_, target, &byte, 1, out + at, size - at);
            // A failed conversion ends the word here; what was written so far is still terminated
            // and counted.
            if (written < 0) {
                break;
            }
            at += static_cast<size_t>(written);
        }
        i += step;
    }
    if (size > 0) {
        out[at] = '\0';
    }
    if (out_length != nullptr) {
        *out_length = at;
    }
}

// Bytes go to stdout unconverted, so above 0x7F the hexadecimal value is the dependable part of
// each line.
void LookAlikeTables::Dump() const {
    if (classes_ != nullptr) {
        for (const int cls : {2, 1}) {
            std::printf(cls == 2 ? "RUS UNIQUE CHARS:\n" : "LAT UNIQUE CHARS:\n");
            for (int b = 0; b < 256; ++b) {
                if (classes_[b] == cls) {
                    std::printf("%c (0x%X)\n", b, b);
                }
            }
            std::printf("\n");
        }
    }
    const struct {
        const uint8_t* map;
        const char* title;
    } maps[] = {{to_latin_, "RUS->LAT CONVERSIONS:\n"}, {to_cyrillic_, "LAT->RUS CONVERSIONS:\n"}};
    for (const auto& m : maps) {
        if (m.map == nullptr) {
            continue;
        }
        std::printf("%s", m.title);
        for (int b = 0; b < 256; ++b) {
            if (m.map[b] != b) {
                std::printf("%c (0x%X) -> %c (0x%X)\n", b, b, m.map[b], m.map[b]);
            }
        }
        std::printf("\n");
    }
}
