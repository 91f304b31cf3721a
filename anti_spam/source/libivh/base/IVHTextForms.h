#pragma once

// Signatures as text: what the rules print and give, what the engine compares, and what update
// packages hand the compilers. Digest kinds are lower-case hexadecimal, kind 10 is the
// recogniser's own text, kinds 12 and 13 are segment texts of their contour records.

#include <stdint.h>

#include <string>
#include <vector>

#include "DIdavo/VEXAllocator.h"
#include "IVHData.h"

namespace ivh {

// 0, -1 for a missing argument, -120 when the data cannot be shown; the text is the allocator's.
int IVHSignature2TXT(const VEXAllocator* allocator, const IVHSignatureEntry* entry, char** text);
// 0 (result 0 equal, -1 different; kind 12 the found key's number), -1 for a missing argument,
// -120 on failure; kinds that cannot be compared leave the result and give 0.
int CompareIVHSignatures(const char* first, const char* second, int kind, int* result);
// The engine code (0, 1, 3, 37); the entry's data is the allocator's.
int MakeIVHSignatureFromString(const VEXAllocator* allocator, const char* text, int kind, IVHSignatureEntry* entry);

// The text of one contour's segment codes; throws VEXErrorException 3 for an angle beyond +-999.
std::string SegmentText(const uint8_t* codes, uint32_t count);
// Kind-12 text to contours of segment codes; throws VEXErrorException 4 for an empty text.
std::vector<std::vector<uint8_t>> ParseKind12Text(const char* text);

struct PositionedContour {
    std::vector<uint8_t> codes;
    uint32_t x;
    uint32_t y;
};
// Kind-13 text "[segments,x,y]..." to contours; throws VEXErrorException 16 for a group whose
// position is not two unsigned numbers.
std::vector<PositionedContour> ParseKind13Text(const char* text);

}  // namespace ivh
