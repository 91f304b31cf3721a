#pragma once

// The checksum client's vocabulary: record kinds, verdict values, operations and thoroughness
// levels with their texts and parsers, conversions between verdicts and 24-bit weights, and the
// CRCs of the protocol. Texts go into caller buffers and are cut to fit; nothing allocates.

#include <stddef.h>
#include <stdint.h>

enum PqmChecksumKind : uint8_t {
    PQM_CK_IP = 1,
    PQM_CK_BODY = 2,
    PQM_CK_BODY1 = 3,
    PQM_CK_FUZ1 = 4,
    PQM_CK_FUZ2 = 5,
    PQM_CK_FUZ3 = 6,
    PQM_CK_IVH1 = 7,
    PQM_CK_IP2 = 13,
    PQM_CK_INFO2 = 15,  // server statistics and version code (SendInfo)
    PQM_CK_LAST = 16,
};

enum PqmVerdictClass : uint8_t { PQM_UNKNOWN = 1, PQM_NOT_SPAM = 2, PQM_SPAM = 3, PQM_VIRUS = 4 };

enum PqmOperation : uint8_t { PQM_OP_NOP = 1, PQM_OP_QUERY = 2, PQM_OP_REPORT = 3, PQM_OP_DEL = 4, PQM_OP_NOTIFY = 5 };
// A reply's operation code is the request's plus this.
constexpr uint8_t kPqmReplyOffset = 127;

enum PqmThoroughness : uint8_t { PQM_LOW = 0, PQM_MEDIUM = 1, PQM_HIGH = 2, PQM_AUTO = 3, PQM_OFF = 127 };

// The kind's name text with the suffix (none: empty) into buffer; the buffer.
char* PqmChecksumKindName(int kind, char* buffer, size_t size, const char* suffix);
// "CK_"/"CKS_" (any case) then a parser word (any case): the kind, else 0.
int PqmChecksumKindParse(const char* text);
int PqmChecksumKindValid(int kind);
// The kind name, ": " and the digest as four network-order words "%08X".
char* PqmChecksumRecordText(const uint8_t* record, char* buffer, size_t size);

// "SPAM, lev=100" and the like by class 1..4; another class leaves the buffer as it was.
char* PqmVerdictText(uint16_t value, char* buffer, size_t size);
char* PqmVerdictClassName(uint16_t value, char* buffer, size_t size);
int PqmVerdictClassParse(const char* text);
// Class 1..4 and level 1..100.
int PqmIsValidVerdict(uint16_t value);
// What REPORT accepts: class 2..4 and level at most 100.
int PqmIsReportableVerdict(uint16_t value);
uint16_t PqmMakeVerdict(uint8_t verdict_class, unsigned level);

int PqmOperationValid(int code);
char* PqmOperationName(int code, char* buffer, size_t size, const char* suffix);
char PqmOperationLetter(int code);

// "LOW" 0 .. "OFF" 127, compared without case on the name's length; else (or null) 0.
int PqmThoroughnessParse(const char* text);
// The name, or an empty text for another value.
char* PqmThoroughnessName(int value, char* buffer, size_t size);

// A 24-bit weight to a verdict value, and a verdict to its weight in network order.
uint16_t PqmWeightToVerdict(uint32_t weight);
uint32_t PqmVerdictToWeight(uint16_t value);

// The second generation's texts: reply statuses (at most size - 2 characters), request types and
// cluster statuses.
char* Pqm2ReplyStatusName(int status, char* buffer, size_t size);
char* PqmRequestTypeName(int code, char* buffer, size_t size);
char* PqmClusterStatusName(int status, char* buffer, size_t size);

// The hash order of second-generation requests: for k from count down to 2, element k-1 changes
// place with element rand_r(seed) mod k. The comparisons order unsigned 32-bit values for qsort.
void PqmShuffleHashes(uint32_t* hashes, int count, unsigned* seed);
int PqmCompareAscending(const void* a, const void* b);
int PqmCompareDescending(const void* a, const void* b);

// "major.minor" to major * 256 + minor, 0 without a dot; and back as "%2u.%u".
unsigned PqmVersionParse(const char* text);
char* PqmVersionText(unsigned value, char* buffer, size_t size);
// A 16-byte digest as four network-order words "%08X", space-separated.
char* PqmDigestText(const uint8_t* digest, char* buffer, size_t size);

// CRC-16/CCITT-FALSE in the low 16 bits; CRC-32 (reflected) without the final inversion. Both give
// 0xFFFFFFFF for no bytes.
uint32_t PqmCrc16(const void* bytes, size_t length);
uint32_t PqmCrc32(const void* bytes, size_t length);
// The same over the bytes start..end-1 of each pair in order; a pair whose end is not above its
// start (or lies beyond length) ends the computation. No pair gives 0xFFFFFFFF.
uint32_t PqmCrc16Ranges(const void* bytes, size_t length, const uint32_t (*pairs)[2], int count);
uint32_t PqmCrc32Ranges(const void* bytes, size_t length, const uint32_t (*pairs)[2], int count);
