// A test module over the TLS binding alone, so the tests can load fresh copies of it beside
// libraries of their choosing and look at the binding from inside.
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "ssl_loader/library_holders.h"
#include "ssl_loader/openssl_api.h"
#include "vex_export.h"

extern "C" void* pqueue_new();  // bound on no OpenSSL 3

namespace {

std::mutex g_opens_mutex;
std::vector<std::string> g_opens;

}  // namespace

// The link routes the binding's dlopen here (--wrap=dlopen).
extern "C" void* __real_dlopen(const char* file, int mode);
extern "C" void* __wrap_dlopen(const char* file, int mode) {
    {
        std::lock_guard<std::mutex> lock(g_opens_mutex);
        g_opens.emplace_back(file ? file : "");
    }
    return __real_dlopen(file, mode);
}

// which: 1 libcrypto's holder, 2 libssl's, 3 both in order. 0 on success, else 1 and the text.
VEX_EXPORT_C int probe_construct(int which, char* error, size_t size) {
    try {
        if (which & 1) netweave::CryptoLibraryHolder crypto;
        if (which & 2) netweave::SslLibraryHolder ssl;
        return 0;
    } catch (const std::exception& e) {
        std::strncpy(error, e.what(), size - 1);
        error[size - 1] = '\0';
        return 1;
    }
}

VEX_EXPORT_C unsigned probe_open_count(const char* suffix) {
    std::lock_guard<std::mutex> lock(g_opens_mutex);
    unsigned count = 0;
    const std::string tail(suffix);
    for (const std::string& file : g_opens) {
        if (file.size() >= tail.size() && file.compare(file.size() - tail.size(), tail.size(), tail) == 0) ++count;
    }
    return count;
}

// library: 0 libcrypto, 1 libssl; out: direct, fallback, trapped.
VEX_EXPORT_C void probe_counts(int library, unsigned* out) {
    const netweave::BindingCounts counts =
        netweave::CountBindings(library == 0 ? netweave::TlsLibrary::Crypto : netweave::TlsLibrary::Ssl);
    out[0] = counts.direct;
    out[1] = counts.fallback;
    out[2] = counts.trapped;
}

// 0 trap, 1 direct, 2 fallback, -1 a name of neither table.
VEX_EXPORT_C int probe_binding(const char* name) {
    const auto binding = netweave::BindingOf(name);
    return binding ? static_cast<int>(*binding) : -1;
}

// BIO_printf's answer for a format without arguments, and what reached the memory BIO.
VEX_EXPORT_C int probe_bio_printf(char* out, size_t size) {
    BIO* bio = BIO_new(BIO_s_mem());
    const int written = BIO_printf(bio, "no arguments here");
    const int read = BIO_read(bio, out, static_cast<int>(size) - 1);
    out[read > 0 ? read : 0] = '\0';
    BIO_free(bio);
    return written;
}

VEX_EXPORT_C const void* probe_sslv2_method() { return SSLv2_client_method(); }
VEX_EXPORT_C unsigned long probe_version() { return SSLeay(); }
VEX_EXPORT_C void probe_call_unbound() { pqueue_new(); }

// A TLS 1.0 client connection on a fresh context: 1 when both could be made.
VEX_EXPORT_C int probe_client_connection() {
    SSL_CTX* context = SSL_CTX_new(TLSv1_client_method());
    if (!context) return 0;
    SSL* connection = SSL_new(context);
    const int made = connection != nullptr;
    if (connection) SSL_free(connection);
    SSL_CTX_free(context);
    return made;
}
