#pragma once
#include <cstddef>
#include <cstdint>

// Transfer-encoding decoders. Each may decode in place: the output never runs ahead of the input.

struct Base64State {
    uint32_t bits;   // accumulator
    int32_t count;   // number of bits it holds
};

size_t Base64DecodeStream(char* output, size_t capacity, const char* source, size_t length,
                          Base64State* state, size_t* stop);
size_t QuotedPrintableDecode(char* output, size_t capacity, const char* source, size_t length, size_t* stop);
size_t QEncodingDecode(char* output, size_t capacity, const char* source, size_t length, size_t* stop);
// 0 unless the source is a complete uuencoded body; *end is just after the "end" line, or null.
size_t DecodeUuencodedBody(char* output, size_t capacity, const char* source, size_t length, const char** end,
                           char* name, size_t name_capacity);
size_t Base64Encode(const void* bytes, size_t length, char* output);
inline size_t Base64EncodedLength(size_t n) { return 4 * ((n + 2) / 3); }
