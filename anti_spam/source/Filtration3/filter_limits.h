#pragma once

// What term bases, category catalogues, term documents and the texts checked against them may make
// the filter hold. Bases arrive as updates and texts in mail; each bound keeps damaged or crafted
// input from taking memory or time out of proportion.

#include <cstddef>
#include <cstdint>

// Most text lemmatised in one go, as the default database bounds it; the rest is not read.
inline constexpr uint64_t kMaxLemmatisedText = 32768;

// Words of one term at most: its lemma lists are arrays on the stack.
inline constexpr uint64_t kMaxTermWords = 255;

// A category's name and text are stored cut to this many bytes each, so a record stays small.
inline constexpr size_t kMaxCatalogueField = 10000;

// A parent chain of more levels than a catalogue can hold means a damaged tree.
inline constexpr int kMaxCategoryDepth = 65536;

// A term document path longer than this is refused: its folder is kept in a fixed array.
inline constexpr size_t kMaxTermDocumentPath = 4096;

// Lines of a term text file are read in pieces of at most this many bytes.
inline constexpr size_t kMaxTermFileLine = 4094;
