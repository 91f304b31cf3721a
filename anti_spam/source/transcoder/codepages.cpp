/*
 * Translates code page names to numeric ids and back, keeps a shared set of ICU converters, and
 * guesses which Cyrillic code page a text uses. The converters live in two process-wide arrays
 * indexed by id: the first registry_acquire fills them and the matching last registry_release
 * closes them, so the pointers from registry_source and registry_target are usable only while a
 * reference is held. The Cyrillic detection does not touch that registry; it recodes each byte to
 * windows-1251 under five assumptions at once and compares the scores of the resulting letter
 * triples.
 */
#include "codepages.h"

#include <string.h>

#include <algorithm>
#include <mutex>

#include <unicode/uclean.h>

#include "pcommon/cp_tables.h"
#include "trigram_table.h"

namespace transcode {
namespace {

// One accepted spelling of a code page; many spellings may share an id. New entries must keep the
// strcmp order of the table, or the binary search will miss names, and its array bound must match
// the entries, since a spare element would hold a null name that strcmp would read.
struct CodepageAlias {
    // Must be in lower case, because cp_name_to_id lowers the name it is given before comparing.
    const char* name;
    // Index into kCodepageNames and the converter arrays, so it has to stay within
    // kTranscodeMaxCodepageId.
    int id;
};

// Canonical names by id; null where the id has none.
const char* const kCodepageNames[kTranscodeMaxCodepageId + 1] = {
    nullptr,  // 0
    "us",  // 1
    "unicodefffe",  // 2
    "iso-8859-2",  // 3
    "windows-1251",  // 4
    "windows-1252",  // 5
    nullptr,  // 6
    nullptr,  // 7
    nullptr,  // 8
    nullptr,  // 9
    nullptr,  // 10
    "x-mac-cyrillic",  // 11
    "ibm866",  // 12
    "koi8-r",  // 13
    "koi8-u",  // 14
    "iso-8859-2",  // 15
    "iso-8859-5",  // 16
    "iso-8859-6",  // 17
    "iso-8859-7",  // 18
    "iso-8859-8",  // 19
    "iso-8859-9",  // 20
    "utf-7",  // 21
    "utf-8",  // 22
    "gbk",  // 23
    "gb2312",  // 24
    "iso-2022-jp",  // 25
    "iso-8859-9",  // 26
    "iso-8859-13",  // 27
    "iso-8859-15",  // 28
    "windows-1252",  // 29
    "windows-1255",  // 30
    "windows-1256",  // 31
    "gb_2312-80",  // 32
    "big5",  // 33
    "windows-1250",  // 34
    "windows-1253",  // 35
    "windows-1254",  // 36
    "windows-1257",  // 37
    "windows-932",  // 38
    "windows-936",  // 39
    "windows-949",  // 40
    "windows-950",  // 41
    nullptr,  // 42
    nullptr,  // 43
    nullptr,  // 44
    nullptr,  // 45
    nullptr,  // 46
    nullptr,  // 47
    nullptr,  // 48
    nullptr,  // 49
    nullptr,  // 50
    nullptr,  // 51
    nullptr,  // 52
    nullptr,  // 53
    nullptr,  // 54
    nullptr,  // 55
    nullptr,  // 56
    nullptr,  // 57
    nullptr,  // 58
    nullptr,  // 59
    nullptr,  // 60
    nullptr,  // 61
    nullptr,  // 62
    nullptr,  // 63
    nullptr,  // 64
    nullptr,  // 65
    nullptr,  // 66
    nullptr,  // 67
    nullptr,  // 68
    nullptr,  // 69
    nullptr,  // 70
    nullptr,  // 71
    nullptr,  // 72
    nullptr,  // 73
    nullptr,  // 74
    nullptr,  // 75
    nullptr,  // 76
    nullptr,  // 77
    nullptr,  // 78
    nullptr,  // 79
    nullptr,  // 80
    nullptr,  // 81
    nullptr,  // 82
    nullptr,  // 83
    nullptr,  // 84
    nullptr,  // 85
    nullptr,  // 86
    nullptr,  // 87
    nullptr,  // 88
    nullptr,  // 89
    nullptr,  // 90
    nullptr,  // 91
    nullptr,  // 92
    nullptr,  // 93
    nullptr,  // 94
    nullptr,  // 95
    nullptr,  // 96
    nullptr,  // 97
    nullptr,  // 98
    nullptr,  // 99
    nullptr,  // 100
    "utf-16be",  // 101
    "utf-16le",  // 102
    "utf-32be",  // 103
    "utf-32le",  // 104
    "shift_jis",  // 105
    nullptr,  // 106
    "iso-2022-cn",  // 107
    "iso-2022-kr",  // 108
    "gb18030",  // 109
    "euc-jp",  // 110
    "euc-kr",  // 111
    "windows-874",  // 112
};

// Accepted names, sorted bytewise for binary search.
const CodepageAlias kCodepageAliases[145] = {
    {"866", 12},
    {"ansi_x3.4-1986", 1},
    {"ascii", 1},
    {"big-5", 33},
    {"big-five", 33},
    {"big5", 33},
    {"big5-hkscs", 33},
    {"chinese", 32},
    {"cn-big5", 33},
    {"cn-gb", 24},
    {"cp1250", 34},
    {"cp1251", 4},
    {"cp1252", 29},
    {"cp1253", 35},
    {"cp1254", 36},
    {"cp1255", 30},
    {"cp1256", 31},
    {"cp1257", 37},
    {"cp367", 5},
    {"cp819", 5},
    {"cp866", 12},
    {"cp932", 38},
    {"cp936", 39},
    {"cp949", 40},
    {"cp950", 41},
    {"csascii", 1},
    {"csbig5", 33},
    {"csgb2312", 24},
    {"csibm866", 12},
    {"csiso2022jp", 25},
    {"csiso58gb231280", 32},
    {"csisolatin1", 5},
    {"csisolatin2", 3},
    {"csisolatin5", 26},
    {"csisolatincyrillic", 16},
    {"cskoi8r", 13},
    {"csunicode", 2},
    {"csunicode11utf7", 21},
    {"cyrillic", 16},
    {"euc-cn", 24},
    {"euc-jp", 110},
    {"euc-kr", 111},
    {"euccn", 24},
    {"gb18030", 109},
    {"gb2312", 24},
    {"gb_2312-80", 32},
    {"gbk", 23},
    {"ibm367", 5},
    {"ibm819", 5},
    {"ibm866", 12},
    {"iso-10646-ucs-2", 2},
    {"iso-2022-cn", 107},
    {"iso-2022-jp", 25},
    {"iso-2022-kr", 108},
    {"iso-8859-1", 5},
    {"iso-8859-13", 27},
    {"iso-8859-15", 28},
    {"iso-8859-2", 15},
    {"iso-8859-5", 16},
    {"iso-8859-6", 17},
    {"iso-8859-7", 18},
    {"iso-8859-8", 19},
    {"iso-8859-9", 20},
    {"iso-8859_5", 16},
    {"iso-ir-100", 5},
    {"iso-ir-101", 3},
    {"iso-ir-144", 16},
    {"iso-ir-148", 26},
    {"iso-ir-179", 27},
    {"iso-ir-203", 28},
    {"iso-ir-58", 32},
    {"iso-ir-6", 1},
    {"iso646-us", 1},
    {"iso8859-1", 5},
    {"iso8859-13", 27},
    {"iso8859-15", 28},
    {"iso8859-2", 3},
    {"iso8859-5", 16},
    {"iso8859-9", 26},
    {"iso_646.irv:1991", 1},
    {"iso_8859-1", 5},
    {"iso_8859-13", 27},
    {"iso_8859-15", 28},
    {"iso_8859-15:1998", 28},
    {"iso_8859-1:1987", 5},
    {"iso_8859-2", 3},
    {"iso_8859-2:1987", 3},
    {"iso_8859-5", 16},
    {"iso_8859-5:1988", 16},
    {"iso_8859-9", 26},
    {"iso_8859-9:1989", 26},
    {"koi8", 13},
    {"koi8-r", 13},
    {"koi8-u", 14},
    {"koi8r", 13},
    {"koi8u", 14},
    {"ks_c_5601-1987", 111},
    {"l1", 5},
    {"l2", 3},
    {"l5", 26},
    {"l7", 27},
    {"l9", 28},
    {"latin-9", 28},
    {"latin1", 5},
    {"latin2", 3},
    {"latin5", 26},
    {"latin7", 27},
    {"latin9", 28},
    {"maccyrillic", 11},
    {"macintosh", 5},
    {"ms-ansi", 29},
    {"ms-arab", 31},
    {"ms-cyrl", 4},
    {"ms-hebr", 30},
    {"shift_jis", 105},
    {"sjis", 105},
    {"ucs-2", 2},
    {"unicode", 2},
    {"unicode-1-1-utf-7", 21},
    {"unicodefffe", 2},
    {"us", 1},
    {"us-ascii", 1},
    {"utf-16be", 101},
    {"utf-16le", 102},
    {"utf-32be", 103},
    {"utf-32le", 104},
    {"utf-7", 21},
    {"utf-8", 22},
    {"utf8", 22},
    {"windows-1250", 34},
    {"windows-1251", 4},
    {"windows-1252", 29},
    {"windows-1253", 35},
    {"windows-1254", 36},
    {"windows-1255", 30},
    {"windows-1256", 31},
    {"windows-1257", 37},
    {"windows-874", 112},
    {"windows-932", 38},
    {"windows-936", 39},
    {"windows-949", 40},
    {"windows-950", 41},
    {"x-mac-ce", 3},
    {"x-mac-cyrillic", 11},
    {"x-mac-roman", 5},
};

// Length of the longest alias, "csisolatincyrillic". It must grow if a longer alias is added,
// since longer input is refused before the search.
constexpr size_t kMaxNameLength = 18;

// Guards the count and the filling and clearing of both arrays. registry_source and
// registry_target do not take it; their callers depend on holding a reference instead.
std::mutex registry_mutex;
int registry_references = 0;
// Static storage starts out null, which registry_acquire relies on. A slot stays null if its id
// has no name or ICU could not open the converter.
UConverter* source_converters[kTranscodeMaxCodepageId + 1];
UConverter* target_converters[kTranscodeMaxCodepageId + 1];

// Turns any ICU failure into null. Warnings, such as one about an ambiguous alias, do not count as
// failures and keep the converter.
UConverter* open_converter(const char* name) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(name, &status);
    if (U_FAILURE(status)) {
        if (converter != nullptr) ucnv_close(converter);
        return nullptr;
    }
    return converter;
}

}  // namespace

// Null for an id out of range as well as for one without a name. Going back through cp_name_to_id
// need not give the same id: 3 yields "iso-8859-2", and that name maps to 15.
const char* cp_id_to_name(int id) {
    if (id < 0 || id > kTranscodeMaxCodepageId) return nullptr;
    return kCodepageNames[id];
}

// Matches without regard to ASCII case: "KOI8-R" is lowered to "koi8-r" and gives 13. Null,
// unknown and overlong names return 0, an id that has no name in the table.
int cp_name_to_id(const char* name) {
    if (name == nullptr) return 0;
    char lower[kMaxNameLength + 1];
    size_t length = 0;
    for (; name[length] != '\0'; ++length) {
        // Tested before the write, so a name of 18 characters passes, a nineteenth is refused, and
        // there is still room for the terminator.
        if (length == kMaxNameLength) return 0;
        const char c = name[length];
        // Lowers A to Z by hand, so the process locale cannot change the result.
        lower[length] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c;
    }
    lower[length] = '\0';
    size_t low = 0;
    size_t high = sizeof(kCodepageAliases) / sizeof(kCodepageAliases[0]);
    // The candidates are the entries from low up to but not including high. Both branches shrink
    // that range, and the search ends without a match when it is empty.
    while (low < high) {
        const size_t middle = (low + high) / 2;
        const int order = strcmp(kCodepageAliases[middle].name, lower);
        if (order == 0) return kCodepageAliases[middle].id;
        if (order < 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return 0;
}

void registry_acquire() {
    std::lock_guard<std::mutex> lock(registry_mutex);
    // Only the caller that finds the count at 0 opens converters. The lock is held until the
    // arrays are filled, so a second caller arriving meanwhile does not return before they are
    // ready.
    if (registry_references++ != 0) return;
    UErrorCode status = U_ZERO_ERROR;
    u_init(&status);
    for (int id = 0; id <= kTranscodeMaxCodepageId; ++id) {
        const char* name = kCodepageNames[id];
        if (name == nullptr) continue;
        // A converter that fails to open leaves null for that id and does not stop the others. It
        // is tried again only after the count has dropped to 0 and a new first acquire comes.
        if (source_converters[id] == nullptr) source_converters[id] = open_converter(name);
        if (target_converters[id] == nullptr) target_converters[id] = open_converter(name);
    }
}

// ICU's caches stay: u_cleanup is only legal once nothing in the process uses ICU, and spoof
// checkers outlive the interface, as may another library build in the same process.
void registry_release() {
    std::lock_guard<std::mutex> lock(registry_mutex);
    // The zero test comes first, so a surplus release does nothing and the count cannot go
    // negative. With two references the first release returns here and the second closes the
    // converters.
    if (registry_references == 0 || --registry_references != 0) return;
    for (int id = 0; id <= kTranscodeMaxCodepageId; ++id) {
        if (source_converters[id] != nullptr) ucnv_close(source_converters[id]);
        if (target_converters[id] != nullptr) ucnv_close(target_converters[id]);
        // Clearing the slot lets a later acquire open it anew and makes registry_source return
        // null instead of a closed converter.
        source_converters[id] = nullptr;
        target_converters[id] = nullptr;
    }
}

// The registry keeps ownership, so the caller must not close the result. It is const, while ICU's
// conversion calls modify the converter they work on, so converting takes a clone. Null means an
// id out of range, no name, a failed open, or no reference held.
const UConverter* registry_source(int id) {
    return (id < 0 || id > kTranscodeMaxCodepageId) ? nullptr : source_converters[id];
}

const UConverter* registry_target(int id) {
    return (id < 0 || id > kTranscodeMaxCodepageId) ? nullptr : target_converters[id];
}

namespace {

// The trigram weights indexed directly by three lower-case letters (0xE0..0xFF, five bits each),
// derived once from the hash table: a lookup per byte and candidate is one load.
struct DirectTrigrams {
    // One entry for each 15-bit index: the oldest letter is in the low five bits and the newest in
    // the top five. detect_cyrillic_codepage builds its state in the same layout, so the two must
    // change together.
    uint16_t weight[1 << 15];
    DirectTrigrams() {
        for (uint32_t i = 0; i < (1u << 15); ++i) {
            // Unpacks the index into the three-byte key of the hash table, oldest letter in the
            // lowest byte: index 1 becomes 0xE0E0E1.
            const uint32_t key = (0xE0 + (i & 31)) | (0xE0 + ((i >> 5) & 31)) << 8 | (0xE0 + (i >> 10)) << 16;
            weight[i] = static_cast<uint16_t>(trigram_weight(key));
        }
    }
};

const DirectTrigrams& direct_trigrams() {
    // Built on the first call; the language makes concurrent first callers wait until the
    // constructor has finished.
    static const DirectTrigrams table;
    return table;
}

}  // namespace

// Returns the id of the best-scoring candidate, or 0 if the evidence is too thin. Scanning stops
// at the first zero byte, at length, or after kMaxScanned bytes, which bounds the cost on large
// texts.
int detect_cyrillic_codepage(const char* text, size_t length) {
    constexpr size_t kMaxScanned = 102400;
    // Candidates in tie order: windows-1251, koi8-r, ibm866, x-mac-cyrillic, iso-8859-5.
    static const uint8_t* const kRecode[5] = {nullptr, cp_tables::kKoi8rTo1251, cp_tables::kIbm866To1251,
                                              cp_tables::kMacTo1251, cp_tables::kIso88595To1251};
    // Must stay in the same order as kRecode, since the winning index picks the id from here.
    static const int kIds[5] = {4, 13, 12, 11, 16};
    const uint16_t* weights = direct_trigrams().weight;
    // Per candidate the last letters, five bits each, and how many of them are in a row (up to 3).
    uint32_t state[5] = {};
    uint32_t run[5] = {};
    // 64 bits are needed: 102400 positions with 16-bit weights can add up to more than 32 bits
    // hold.
    uint64_t score[5] = {};
    uint32_t hits[5] = {};
    if (length > kMaxScanned) length = kMaxScanned;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    const size_t end = std::find(bytes, bytes + length, 0) - bytes;
    // Branch-free per candidate: letters and non-letters are mixed unpredictably in mail text.
    for (size_t i = 0; i < end; ++i) {
#pragma GCC unroll 5
        for (int c = 0; c < 5; ++c) {
            // After recoding, all candidates can share one set of weights for windows-1251
            // letters. Values from 0xC0 up count as letters; 0xA8 and 0xB8, the two forms of yo,
            // lie below and break a run.
            const uint32_t letter = kRecode[c] == nullptr ? bytes[i] : kRecode[c][bytes[i]];
            const uint32_t is_letter = letter >= 0xC0;
            // Keeping five bits folds case, as 0xC0 and 0xE0 both become 0. The oldest letter
            // drops out at the bottom and the new one enters at bit 10: 0xEF, 0xF0, 0xE8 leave 15
            // | 16 << 5 | 8 << 10 = 0x220F.
            state[c] = ((state[c] >> 5) | (letter & 31) << 10) & 0x7FFF;
            // A non-letter resets the run to 0; letters raise it to 3, where it stays.
            run[c] = is_letter * (run[c] + (run[c] < 3));
            // The mask is all ones only when the last three characters were letters. Without it,
            // bits that non-letters left in the state would be scored as part of a triple.
            const uint32_t weight = weights[state[c]] & (0u - (run[c] == 3));
            score[c] += weight;
            hits[c] += weight != 0;
        }
    }
    int winner;
    const uint64_t s4 = score[0], s13 = score[1], s12 = score[2], s11 = score[3], s16 = score[4];
    const uint64_t max_of_four = std::max(std::max(s4, s13), std::max(s12, s11));
    // Candidates are tested from last to first with strict comparisons, so a tie goes to the
    // earlier one. With scores 0, 50, 50, 0, 0 the ibm866 test fails because 50 is not above 50,
    // and koi8-r wins.
    if (s16 > max_of_four) {
        winner = 4;
    } else if (s11 > std::max(std::max(s4, s13), s12)) {
        winner = 3;
    } else if (s12 > std::max(s4, s13)) {
        winner = 2;
    } else if (s13 > s4) {
        winner = 1;
    } else if (s4 > 0) {
        winner = 0;
    } else {
        // Reached when all five scores are 0, for example for empty text.
        return 0;
    }
    // A high score from a few triples is not enough: the winner needs at least 10 positions with a
    // nonzero weight. If it falls short the answer is 0, and the runner-up is not considered.
    return hits[winner] >= 10 ? kIds[winner] : 0;
}

}  // namespace transcode
