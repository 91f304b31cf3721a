/*
 * Turns the numeric codes of the checksum protocol into text and back, packs verdicts into 16
 * bits, and computes CRCs. A verdict holds its class in the high byte and its level in the low
 * byte, so 0x0364 is SPAM at level 100. Names come from constant tables or a switch and are
 * written into the caller's buffer, which is also returned. The word parsers ignore case and fall
 * back to a default instead of reporting an error. Nothing here keeps state between calls; even
 * the shuffle takes its seed from the caller.
 */
#include "pqm/pqm_vocabulary.h"

#include <strings.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct KindWord {
    const char* format;
    const char* word;
};

// Index = kind; 12 keeps the parser word but has no name of its own.
const KindWord kKinds[17] = {
    {"UNKNOWN  %s", nullptr},  {"CK_IP   %s", "IP"},    {"CK_BODY %s", "BODY"},  {"CK_BODY1%s", "BODY1"},
    {"CK_FUZ1 %s", "FUZ1"},    {"CK_FUZ2 %s", "FUZ2"},  {"CK_FUZ3 %s", "FUZ3"},  {"CK_IVH1 %s", "IVH1"},
    {"CK_IVH2 %s", "IVH2"},    {"CK_IVH3 %s", "IVH3"},  {"CK_IVH4 %s", "IVH4"},  {"CK_IVH5 %s", "IVH5"},
    {"UNKNOWN  %s", "IVH6"},   {"CK_IP2  %s", "IP2"},   {"CK_INFO1%s", "INFO1"}, {"CK_INFO2%s", "INFO2"},
    {"CK_INFO3%s", "INFO3"},
};

const char* const kClasses[5] = {nullptr, "UNKNOWN", "NOT_SPAM", "SPAM", "VIRUS"};
const char* const kOperations[6] = {"UNKNOWN%s", "NOP%s", "QUERY%s", "REPORT%s", "DEL%s", "NOTIFY%s"};
const char kOperationLetters[7] = "UPQRDN";

struct Level {
    const char* name;
    int value;
};
const Level kLevels[] = {{"LOW", PQM_LOW}, {"MEDIUM", PQM_MEDIUM}, {"HIGH", PQM_HIGH}, {"AUTO", PQM_AUTO}, {"OFF", PQM_OFF}};

// Each format passed in takes exactly one string. snprintf cuts text that does not fit and still
// terminates it.
void Put(char* buffer, size_t size, const char* format, const char* argument) {
    if (buffer == nullptr || size == 0) return;
    std::snprintf(buffer, size, format, argument);
}

}  // namespace

// Known names are padded to eight characters before the suffix, so columns line up: kind 2 with ":
// " gives "CK_BODY : ".
char* PqmChecksumKindName(int kind, char* buffer, size_t size, const char* suffix) {
    const char* format = kind >= 1 && kind <= 16 ? kKinds[kind].format : kKinds[0].format;
    Put(buffer, size, format, suffix != nullptr ? suffix : "");
    return buffer;
}

int PqmChecksumKindParse(const char* text) {
    if (text == nullptr) return 0;
    if (strncasecmp(text, "CKS_", 4) == 0) {
        text += 4;
    } else if (strncasecmp(text, "CK_", 3) == 0) {
        text += 3;
    }
    // Kind 0 has a null word, so the search must start at 1. The whole word has to match, which
    // keeps BODY apart from BODY1: "cks_body1" becomes "body1" and returns 3.
    for (int kind = 1; kind <= 16; ++kind) {
        if (strcasecmp(text, kKinds[kind].word) == 0) return kind;
    }
    return 0;
}

int PqmChecksumKindValid(int kind) { return kind >= 1 && kind <= 16 ? 1 : 0; }

// A record is one kind byte followed by a 16-byte digest.
char* PqmChecksumRecordText(const uint8_t* record, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return buffer;
    PqmChecksumKindName(record[0], buffer, size, ": ");
    // Measured from the buffer because the name may have been cut; its terminator keeps size -
    // used at 1 or more.
    const size_t used = std::strlen(buffer);
    PqmDigestText(record + 1, buffer + used, size - used);
    return buffer;
}

// A class outside 1 to 4 leaves the buffer as it was, so a caller that prints it must have filled
// it beforehand.
char* PqmVerdictText(uint16_t value, char* buffer, size_t size) {
    const int verdict_class = value >> 8;
    if (verdict_class < 1 || verdict_class > 4 || buffer == nullptr || size == 0) return buffer;
    std::snprintf(buffer, size, "%s, lev=%d", kClasses[verdict_class], value & 0xFF);
    return buffer;
}

// Expects a bare class code, such as 3 for SPAM, not a packed verdict.
char* PqmVerdictClassName(uint16_t value, char* buffer, size_t size) {
    const int verdict_class = value & 0xFF;
    if (verdict_class >= 1 && verdict_class <= 4) Put(buffer, size, "%s", kClasses[verdict_class]);
    return buffer;
}

int PqmVerdictClassParse(const char* text) {
    if (text == nullptr) return 0;
    if (strncasecmp(text, "PQM_", 4) == 0) text += 4;
    for (int c = 1; c <= 4; ++c) {
        if (strcasecmp(text, kClasses[c]) == 0) return c;
    }
    return strcasecmp(text, "NOTSPAM") == 0 ? PQM_NOT_SPAM : 0;
}

int PqmIsValidVerdict(uint16_t value) {
    const int verdict_class = value >> 8, level = value & 0xFF;
    return verdict_class >= 1 && verdict_class <= 4 && level >= 1 && level <= 100 ? 1 : 0;
}

// Differs from PqmIsValidVerdict at both ends: class UNKNOWN is refused, while level 0 is
// accepted, so 0x0300 is reportable but not valid.
int PqmIsReportableVerdict(uint16_t value) {
    const int verdict_class = value >> 8, level = value & 0xFF;
    return verdict_class >= 2 && verdict_class <= 4 && level <= 100 ? 1 : 0;
}

// The level is cut to its low byte so that it cannot spill into the class; 256 becomes 0.
uint16_t PqmMakeVerdict(uint8_t verdict_class, unsigned level) {
    return static_cast<uint16_t>(verdict_class * 256 + static_cast<uint8_t>(level));
}

int PqmOperationValid(int code) { return code >= 1 && code <= 5 ? 1 : 0; }

char* PqmOperationName(int code, char* buffer, size_t size, const char* suffix) {
    Put(buffer, size, kOperations[PqmOperationValid(code) ? code : 0], suffix != nullptr ? suffix : "");
    return buffer;
}

char PqmOperationLetter(int code) { return kOperationLetters[PqmOperationValid(code) ? code : 0]; }

// Compares only as many characters as the level name has, so "LOWER" counts as LOW. Null and
// unknown words also give LOW.
int PqmThoroughnessParse(const char* text) {
    if (text == nullptr) return PQM_LOW;
    for (const Level& l : kLevels) {
        if (strncasecmp(text, l.name, std::strlen(l.name)) == 0) return l.value;
    }
    return PQM_LOW;
}

char* PqmThoroughnessName(int value, char* buffer, size_t size) {
    const char* name = "";
    for (const Level& l : kLevels) {
        if (l.value == value) name = l.name;
    }
    Put(buffer, size, "%s", name);
    return buffer;
}

// Only the low 24 bits count. The SPAM range spans 100 weights, one for each level: 0xFFFF8D gives
// level 1 and 0xFFFFF0 gives level 100.
uint16_t PqmWeightToVerdict(uint32_t weight) {
    weight &= 0xFFFFFF;
    if (weight >= 0xFFFF8D && weight <= 0xFFFFF0) return PqmMakeVerdict(PQM_SPAM, weight - 0xFFFF8C);
    if (weight == 0xFFFFF1 || weight == 0xFFFFF2) return PqmMakeVerdict(PQM_NOT_SPAM, 100);
    return PqmMakeVerdict(PQM_UNKNOWN, 100);
}

// The result is byte-swapped: SPAM at level 100 is 0x00FFFFF0 and is returned as 0xF0FFFF00 on the
// way out. It must be swapped back before PqmWeightToVerdict can read it. Zero means the verdict
// has no weight.
uint32_t PqmVerdictToWeight(uint16_t value) {
    const int verdict_class = value >> 8, level = value & 0xFF;
    uint32_t weight = 0;
    if (verdict_class == PQM_NOT_SPAM) {
        weight = 0x00FFFFF1;
    } else if (verdict_class == PQM_VIRUS) {
        weight = 0x00FFFFF5;
    } else if (verdict_class == PQM_SPAM && level >= 1 && level <= 100) {
        weight = 0x00FFFF8C + static_cast<uint32_t>(level);
    }
    return __builtin_bswap32(weight);
}

namespace {

// Works from the top bit down. The register sits in 32 bits, so each shift is masked back to 16.
uint32_t Crc16Step(uint32_t crc, const uint8_t* p, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        crc ^= uint32_t{p[i]} << 8;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) != 0 ? ((crc << 1) ^ 0x1021) & 0xFFFF : (crc << 1) & 0xFFFF;
    }
    return crc;
}

// zlib's CRC-32 is the same register with the final inversion, so the inversion is undone.
uint32_t Crc32Step(uint32_t crc, const uint8_t* p, size_t length) {
    // zlib takes the length as a uInt, so long input goes through in pieces with the register
    // carried from one to the next.
    while (length > 0) {
        const uInt piece = length > 0x40000000 ? 0x40000000 : static_cast<uInt>(length);
        crc = static_cast<uint32_t>(crc32(crc ^ 0xFFFFFFFF, p, piece)) ^ 0xFFFFFFFF;
        p += piece;
        length -= piece;
    }
    return crc;
}

// Runs one register over several half-open ranges [start, end), as if their bytes were joined. The
// step is a template argument, so both CRC widths share this loop.
template <uint32_t (*Step)(uint32_t, const uint8_t*, size_t)>
uint32_t OverRanges(uint32_t initial, const void* bytes, size_t length, const uint32_t (*pairs)[2], int count) {
    if (count <= 0) return 0xFFFFFFFF;
    const auto* p = static_cast<const uint8_t*>(bytes);
    uint32_t crc = initial;
    for (int i = 0; i < count; ++i) {
        const uint32_t start = pairs[i][0], end = pairs[i][1];
        // An empty, reversed or overlong range ends the loop, and the CRC of the ranges before it
        // is returned.
        if (end <= start || end > length) break;
        crc = Step(crc, p + start, end - start);
    }
    return crc;
}

}  // namespace

// Empty input gives 0xFFFFFFFF, which no 16-bit CRC can equal, so callers can tell the two apart.
uint32_t PqmCrc16(const void* bytes, size_t length) {
    if (length == 0) return 0xFFFFFFFF;
    return Crc16Step(0xFFFF, static_cast<const uint8_t*>(bytes), length);
}

uint32_t PqmCrc32(const void* bytes, size_t length) {
    if (length == 0) return 0xFFFFFFFF;
    return Crc32Step(0xFFFFFFFF, static_cast<const uint8_t*>(bytes), length);
}

uint32_t PqmCrc16Ranges(const void* bytes, size_t length, const uint32_t (*pairs)[2], int count) {
    return OverRanges<Crc16Step>(0xFFFF, bytes, length, pairs, count);
}

uint32_t PqmCrc32Ranges(const void* bytes, size_t length, const uint32_t (*pairs)[2], int count) {
    return OverRanges<Crc32Step>(0xFFFFFFFF, bytes, length, pairs, count);
}

char* Pqm2ReplyStatusName(int status, char* buffer, size_t size) {
    const char* name = "unknown";
    switch (status) {
        case 0: name = "ok"; break;
        case 128: name = "not ok"; break;
        case 129: name = "critical error"; break;
        case 130: name = "server is busy"; break;
        case 131: name = "bad shingles version"; break;
        case 132: name = "database is full"; break;
        case 133: name = "read only database"; break;
        default: break;
    }
    // One byte less than the size is offered to snprintf, so at least two are needed to leave room
    // for the terminator.
    if (buffer == nullptr || size < 2) return buffer;
    std::snprintf(buffer, size - 1, "%s", name);
    return buffer;
}

char* PqmRequestTypeName(int code, char* buffer, size_t size) {
    static const char* const kNames[4] = {"UNKNOWN", "GET", "ADD", "DEL"};
    Put(buffer, size, "%s", kNames[code >= 1 && code <= 3 ? code : 0]);
    return buffer;
}

char* PqmClusterStatusName(int status, char* buffer, size_t size) {
    static const char* const kNames[5] = {"NOT_DEFINED", "NOT_SPAM", "SPAM", "PROB_SPAM", "SHING"};
    Put(buffer, size, "%s", kNames[status >= 1 && status <= 4 ? status : 0]);
    return buffer;
}

// A Fisher-Yates shuffle: position k-1 swaps with a random one in 0 to k-1, then k shrinks. The
// same seed gives the same order, and fewer than two hashes leave the seed untouched.
void PqmShuffleHashes(uint32_t* hashes, int count, unsigned* seed) {
    for (int k = count; k >= 2; --k) {
        const int other = rand_r(seed) % k;
        const uint32_t kept = hashes[k - 1];
        hashes[k - 1] = hashes[other];
        hashes[other] = kept;
    }
}

// Compares instead of subtracting, because the difference of two 32-bit values may not fit an int.
int PqmCompareAscending(const void* a, const void* b) {
    const uint32_t x = *static_cast<const uint32_t*>(a), y = *static_cast<const uint32_t*>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

int PqmCompareDescending(const void* a, const void* b) { return PqmCompareAscending(b, a); }

// The dot is required. "2.5" gives 2 * 256 + 5 = 517, and text without a dot gives 0.
unsigned PqmVersionParse(const char* text) {
    const char* dot = text != nullptr ? std::strchr(text, '.') : nullptr;
    if (dot == nullptr) return 0;
    const unsigned major = static_cast<unsigned>(std::strtoul(text, nullptr, 10));
    const unsigned minor = static_cast<unsigned>(std::strtoul(dot + 1, nullptr, 10));
    return major * 256 + minor;
}

char* PqmVersionText(unsigned value, char* buffer, size_t size) {
    if (buffer != nullptr && size > 0) std::snprintf(buffer, size, "%2u.%u", (value >> 8) & 0xFF, value & 0xFF);
    return buffer;
}

char* PqmDigestText(const uint8_t* digest, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return buffer;
    buffer[0] = '\0';
    size_t used = 0;
    // A word needs nine bytes: eight hex digits plus a space or the terminator. The full digest
    // takes 36 bytes, and a smaller buffer receives only whole words.
    for (int word = 0; word < 4 && size - used >= 9; ++word) {
        const uint8_t* w = digest + 4 * word;
        const uint32_t value = (uint32_t{w[0]} << 24) | (uint32_t{w[1]} << 16) | (uint32_t{w[2]} << 8) | w[3];
        std::snprintf(buffer + used, size - used, word < 3 ? "%08X " : "%08X", value);
        used += std::strlen(buffer + used);
    }
    return buffer;
}
