#include "DIdavo/digest_utils.h"

#include <openssl/evp.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Fetched once: an implicit fetch on every digest would cost more than hashing a short URL. Given
// back when the library goes, which a library loaded for each compilation does many times.
struct FetchedMd5 {
    EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    ~FetchedMd5() { EVP_MD_free(md); }
};

const EVP_MD* Md5() {
    static FetchedMd5 fetched;
    return fetched.md;
}

// One digest context per thread, reused: URLs and image names are short, and making a context
// for each would cost more than hashing them.
class ThreadContext {
public:
    ThreadContext() : context_(EVP_MD_CTX_new()) {}
    ~ThreadContext() { EVP_MD_CTX_free(context_); }
    ThreadContext(const ThreadContext&) = delete;
    ThreadContext& operator=(const ThreadContext&) = delete;
    EVP_MD_CTX* get() const { return context_; }

private:
    EVP_MD_CTX* context_;
};

}  // namespace

unsigned char* md5_buffer(const void* bytes, size_t length, unsigned char* output) {
    // Static TLS even in a loaded library: the leak checker of sanitized builds reads garbage
    // ranges for dynamic TLS blocks and crashes at exit.
    thread_local ThreadContext context __attribute__((tls_model("initial-exec")));
    unsigned int size = 0;
    const EVP_MD* md = Md5();
    EVP_MD_CTX* ctx = context.get();
    if (md == nullptr || ctx == nullptr || EVP_DigestInit_ex(ctx, md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx, bytes, length) != 1 || EVP_DigestFinal_ex(ctx, output, &size) != 1) {
        std::memset(output, 0, 16);
    }
    return output;
}

char* md5_buffer_hex(const void* bytes, size_t length, char* output) {
    unsigned char digest[16];
    md5_buffer(bytes, length, digest);
    return md5_digest_to_hex(digest, output);
}

char* md5_digest_to_hex(const unsigned char* digest, char* output) {
    for (int i = 0; i < 16; ++i) {
        output[2 * i] = kHexDigits[digest[i] >> 4];
        output[2 * i + 1] = kHexDigits[digest[i] & 0x0F];
    }
    output[32] = '\0';
    return output;
}

int md5_stream_hex(FILE* stream, char* output) {
    const EVP_MD* md = Md5();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (md == nullptr || context == nullptr || EVP_DigestInit_ex(context, md, nullptr) != 1) {
        EVP_MD_CTX_free(context);
        return -1;
    }
    unsigned char chunk[8192];
    int result = 0;
    while (true) {
        const size_t got = std::fread(chunk, 1, sizeof chunk, stream);
        if (got > 0 && EVP_DigestUpdate(context, chunk, got) != 1) {
            result = -1;
            break;
        }
        if (got < sizeof chunk) {
            if (std::ferror(stream)) {
                result = -1;
            }
            break;
        }
    }
    unsigned char digest[16];
    unsigned int size = 0;
    if (result == 0 && EVP_DigestFinal_ex(context, digest, &size) != 1) {
        result = -1;
    }
    EVP_MD_CTX_free(context);
    if (result == 0) {
        md5_digest_to_hex(digest, output);
    }
    return result;
}

int md5_file_hex(const char* path, char* output) {
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return -1;
    }
    const int result = md5_stream_hex(file, output);
    std::fclose(file);
    return result;
}

size_t hex_to_bytes(unsigned char* output, const char* text) {
    const size_t length = std::strlen(text);
    const size_t count = (length + 1) / 2;
    for (size_t i = 0; i < count; ++i) {
        // strtol reads "0x" and the pair, so a bad first digit gives 0 and a bad second the first digit.
        char pair[5] = {'0', 'x', text[2 * i], 2 * i + 1 < length ? text[2 * i + 1] : '0', '\0'};
        output[i] = static_cast<unsigned char>(std::strtol(pair, nullptr, 16));
    }
    return count;
}

double round_up_decimals(double value, int16_t decimals) {
    if (value == 0) {
        return 0;
    }
    const double factor = decimals < 0 ? 1.0 : std::pow(10.0, decimals + 1);
    const double whole = std::ceil(static_cast<float>(value));
    // std::trunc and std::fmod keep the integer arithmetic of the rule without overflowing an int.
    const double d = std::trunc(std::ceil(static_cast<float>((value - whole) * factor)));
    return whole + (d - std::fmod(d, 10.0)) / factor;
}

void truncate_double(double* value) {
    uint64_t bits;
    std::memcpy(&bits, value, sizeof bits);
    const int exponent = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
    if (exponent < 0) {
        *value = 0.0;
        return;
    }
    if (exponent >= 52) {
        return;
    }
    bits &= ~((uint64_t{1} << (52 - exponent)) - 1);
    std::memcpy(value, &bits, sizeof bits);
}

int is_all_white_space(const char* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (!std::isspace(static_cast<unsigned char>(bytes[i]))) {
            return 0;
        }
    }
    return 1;
}

void timeval_difference(const timeval* start, const timeval* end, timeval* out) {
    out->tv_sec = end->tv_sec - start->tv_sec;
    out->tv_usec = end->tv_usec - start->tv_usec;
    if (out->tv_usec < 0) {
        out->tv_usec += 1000000;
        out->tv_sec -= 1;
    }
}

char* int_to_text(int32_t value, char* output, int base) {
    if (base < 2 || base > 36) {
        output[0] = '\0';
        return output;
    }
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    char reversed[33];
    int n = 0;
    uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    do {
        reversed[n++] = kDigits[magnitude % static_cast<uint32_t>(base)];
        magnitude /= static_cast<uint32_t>(base);
    } while (magnitude != 0);
    char* out = output;
    if (value < 0) {
        *out++ = '-';
    }
    while (n > 0) {
        *out++ = reversed[--n];
    }
    *out = '\0';
    return output;
}
