#pragma once

// The content digests of a message text: MD5 over the lemmas of its kept words, and over its
// ranked word list.

#include <stddef.h>
#include <stdint.h>

struct ContentFilter;

// 17-byte content-digest records: type 4 text digest, 5 word-list digest.
struct ContentDigest {
    uint8_t type;
    uint8_t md5[16];
};
static_assert(sizeof(ContentDigest) == 17);

// Outputs bit 1 asks for the text digest, bit 2 for the word-list digest (bits 0-3 count against
// the capacity). The records written (0, 1 or 2), or -1 with none written.
int NormalizeText(ContentFilter* filter, const char* subject, size_t subjectLength, const char* body,
                  size_t bodyLength, uint32_t outputs, ContentDigest* records, size_t capacity);
