#pragma once

// MD5 digests as hexadecimal text, hexadecimal text back to bytes, and small number helpers.

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

unsigned char* md5_buffer(const void* bytes, size_t length, unsigned char* output);
// output: 33 bytes, 32 lower-case digits and a NUL.
char* md5_buffer_hex(const void* bytes, size_t length, char* output);
char* md5_digest_to_hex(const unsigned char* digest, char* output);
// 0, or -1 when reading fails or the digest cannot be computed.
int md5_stream_hex(FILE* stream, char* output);
int md5_file_hex(const char* path, char* output);

// Pairs of hexadecimal digits into bytes, a missing last digit read as '0'; the number of bytes.
size_t hex_to_bytes(unsigned char* output, const char* text);

double round_up_decimals(double value, int16_t decimals);
void truncate_double(double* value);
int is_all_white_space(const char* bytes, size_t length);
void timeval_difference(const timeval* start, const timeval* end, timeval* out);
// Base 2 to 36; any other base writes an empty text.
char* int_to_text(int32_t value, char* output, int base);
