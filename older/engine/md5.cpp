// MD5_Init and its siblings are OpenSSL's own block transform behind a plain context, which the
// unit's contract (a context without allocation, zeroed by Final) needs.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "older_engine/md5.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "DIdavo/vex_log.h"

namespace Md5 {

void Init(Context* context) { MD5_Init(&context->state); }

void Update(Context* context, const void* bytes, uint32_t length) {
    // Returns before bytes is looked at, so a null pointer is fine with a zero length.
    if (length == 0) return;
    MD5_Update(&context->state, bytes, length);
}

void Final(unsigned char* digest, Context* context) {
    MD5_Final(digest, &context->state);
    // Leaves no trace of the hashed input behind; the context needs another Init before it can be
    // used again.
    std::memset(context, 0, sizeof *context);
}

}  // namespace Md5

// The argument order is swapped here: the shared helper takes the digest first.
void md5_to_hex(char* text, const unsigned char* digest) { md5_digest_to_hex(digest, text); }

namespace {

// The whole file into one allocator buffer; false with errno on a failed open or read.
bool ReadWhole(const VEXAllocator* allocator, int fd, unsigned char** data, size_t* size, bool* no_memory) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    // Opening a directory for reading succeeds on Linux, so it is turned away here with an errno
    // the caller can log.
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    // Library files are regular; anything else grows the buffer as it reads.
    size_t capacity = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 4096;
    // The digest call takes a 32-bit length, so larger files are refused before anything is
    // allocated.
    if (static_cast<uint64_t>(capacity) > UINT32_MAX) {
        errno = EFBIG;
        return false;
    }
    unsigned char* buffer = static_cast<unsigned char*>(VEXMalloc(allocator, capacity));
    if (buffer == nullptr) {
        *no_memory = true;
        return false;
    }
    size_t used = 0;
    while (true) {
        // The buffer has to have room before each read: a read of zero bytes returns 0, which
        // would look like the end of the file. A 10000-byte file therefore fills its buffer, grows
        // it to 20000 and then reads 0.
        if (used == capacity) {
            // Keeps the doubled capacity within 32 bits: the largest value let through,
            // 2147483646, becomes 4294967292.
            if (capacity >= UINT32_MAX / 2) {
                VEXFree(allocator, buffer);
                errno = EFBIG;
                return false;
            }
            auto* grown = static_cast<unsigned char*>(VEXRealloc(allocator, buffer, capacity * 2));
            if (grown == nullptr) {
                // After a failed grow the old block still belongs to this function.
                VEXFree(allocator, buffer);
                *no_memory = true;
                return false;
            }
            buffer = grown;
            capacity *= 2;
        }
        const ssize_t got = read(fd, buffer + used, capacity - used);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Freeing may change errno, and the caller logs the reason for the failed read.
            const int saved = errno;
            VEXFree(allocator, buffer);
            errno = saved;
            return false;
        }
        if (got == 0) break;
        used += static_cast<size_t>(got);
    }
    *data = buffer;
    *size = used;
    return true;
}

}  // namespace

int calcmd5(const VEXAllocator* allocator, const char* path, char* text) {
    if (path == nullptr || allocator == nullptr || text == nullptr) return -1;
    vex_log_debug("Calculating md5 checksum for %s", path);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        vex_log_error("%hs: can't read file %s, err=%d", "calcmd5", path, errno);
        return -1;
    }
    unsigned char* data = nullptr;
    size_t size = 0;
    bool no_memory = false;
    const bool read_ok = ReadWhole(allocator, fd, &data, &size, &no_memory);
    // Taken before close, which may overwrite errno.
    const int read_errno = errno;
    close(fd);
    if (!read_ok) {
        // Running out of memory is reported apart, as errno need not describe it.
        if (no_memory) {
            vex_log_error("%hs.Exception was caught", "calcmd5");
        } else {
            vex_log_error("%hs: can't read file %s, err=%d", "calcmd5", path, read_errno);
        }
        return -1;
    }
    unsigned char digest[16];
    // The cast loses nothing, because ReadWhole keeps the size within 32 bits.
    md5_buffer(data, static_cast<uint32_t>(size), digest);
    VEXFree(allocator, data);
    md5_to_hex(text, digest);
    return 0;
}
