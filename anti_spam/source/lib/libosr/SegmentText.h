#pragma once

// The text and byte forms of contour-code sequences. A sequence's byte form is one record per
// contour, a little-endian 32-bit count then that many segment codes; its text form writes S, A
// with the angle, E and C per segment and ends each contour with ";".

#include <stdint.h>

#include "DIdavo/VEXAllocator.h"
#include "contour_analyzer/ContourAnalyzer.h"
#include "wobl/array.h"

namespace ZAR {

using SegmentContours = wobl::array<Segments>;
using Text = wobl::array<char>;
using Bytes = wobl::array<uint8_t>;

// One contour's text, NUL-terminated, in room for 4 characters a segment; 2 when it does not fit
// or an angle has more than three digits, 4 when memory is short.
int SegmentsToText(const VEXAllocator* allocator, const Segments& segments, Text* text);
// Appends the contours of a text; 4 (logged) for a missing or empty text, an angle run of more
// than four characters, or short memory.
int valFromString(const VEXAllocator* allocator, const char* text, SegmentContours* contours);
// Replaces the contours by those of the records; 4 (logged) when a record passes the end.
int valFromBuf(const VEXAllocator* allocator, const uint8_t* data, uint64_t length, SegmentContours* contours);
int TextToSequence(const VEXAllocator* allocator, const char* text, Bytes* bytes);
// The text, NUL-terminated.
int SequenceToText(const VEXAllocator* allocator, const uint8_t* data, uint64_t length, Text* text);

}  // namespace ZAR
