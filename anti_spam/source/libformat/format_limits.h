#pragma once

// What one attached document may make the text extractors hold. Documents come in mail from
// anyone; each bound keeps a crafted one from taking memory or time out of proportion to its text.

#include <cstddef>

// Plain text goes on in steps of at most this much, so no step's output grows past it.
inline constexpr size_t kMaxPlainTextStep = 1048576;

// RTF groups deeper than this are not tracked: the format stack is a fixed array; real nesting is shallow.
inline constexpr int kMaxRtfGroupDepth = 40;

// Room for one RTF control word or its number with the end mark; longer ones are cut, real ones are short.
inline constexpr int kRtfWordRoom = 40;

// A Word paragraph longer than this many UTF-16 units goes on in pieces, so the line buffer stays fixed.
inline constexpr size_t kWordLineUnits = 262144;

// PDF images beyond this are not listed: each listed one may be decoded to a whole raster.
inline constexpr size_t kMaxPdfImages = 100;
