#pragma once

// The normal form of a term text: every word replaced by its lemma as the linguistic processor
// finds it.

#include <stddef.h>
#include <stdint.h>

#include "DIdavo/VEXAllocator.h"

struct LingEnvironment;

// 0 success, 1 failure (no processor or no text: an empty text of length 0). The normal text is
// allocated through the allocator; the caller frees it. The environment makes the private
// processor of the call.
int NormalizeTermText(const VEXAllocator* allocator, const LingEnvironment* environment, const char* text,
                      char** normal, size_t* length, int pairs, int fold, int utf8, uint32_t lcid, int extra);
