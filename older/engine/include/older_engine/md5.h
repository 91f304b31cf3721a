#pragma once

// The older generation's MD5 unit (RFC 1321): an incremental context, the digest of a buffer, its
// lower-case hexadecimal text and the digest of a whole file. Digests come from the engine's one
// MD5 (OpenSSL); this unit only gives them the older generation's names and contracts.
// Everything works on caller memory and may run on any thread.

#include <openssl/md5.h>
#include <stdint.h>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/digest_utils.h"  // md5_buffer (bytes, length, 16-byte digest out)

namespace Md5 {

struct Context {
    MD5_CTX state;  // A, B, C, D, the bit count (low word first) and the input block
};

void Init(Context* context);
// A zero length adds nothing.
void Update(Context* context, const void* bytes, uint32_t length);
// Writes the 16-byte digest, then zeroes the whole context.
void Final(unsigned char* digest, Context* context);

}  // namespace Md5

// text: 33 bytes, 32 lower-case hexadecimal digits and a NUL.
void md5_to_hex(char* text, const unsigned char* digest);

// 0 with the hexadecimal digest of the file's bytes in text (33 bytes); -1 without a path or an
// allocator (no line), or when the file cannot be opened or read (an error line naming the path).
// The file is read whole into one buffer from the allocator.
int calcmd5(const VEXAllocator* allocator, const char* path, char* text);
