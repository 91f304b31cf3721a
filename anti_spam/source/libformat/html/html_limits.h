#pragma once

// What one HTML part may make the HTML library hold or scan. Mail comes from anyone; each bound
// keeps a crafted part from taking memory or time out of proportion to what a real one needs.

#include <cstddef>
#include <cstdint>

// Only this much of an HTML part is read, so one part costs a bounded time whatever its size.
inline constexpr size_t kMaxHtmlText = 1048576;

// Elements nested deeper than this take their parent's rendering: the element stack is a fixed array.
inline constexpr int kMaxHtmlElementDepth = 256;

// A text entity ends after this many bytes with its '&', so a run of name characters cannot grow it.
inline constexpr int64_t kMaxHtmlEntityLength = 10;

// Whether a text is HTML is decided on at most this much of it: the signs are near its start.
inline constexpr int64_t kHtmlDetectScan = 16384;

// Room for a style sheet key ("tag.class") with its end; a longer one is looked up cut to fit.
inline constexpr size_t kCssSelectorKeyRoom = 1024;
