/*
 * Supplies replacements for 1.0.2 function names as two constant tables, one for libssl and one
 * for libcrypto. A row either renames, so that the old slot points straight at the successor, or
 * names a shim, a small function that adapts the arguments or gives a fixed result. Shims that
 * call into OpenSSL go through static pointer arrays, which the code walking the tables must fill
 * before the slot is used. The shims do not check these pointers, so one may be installed just
 * when its successors were all found.
 */
#include "fallbacks.h"

#include <cstdint>

namespace netweave::ssl_fallbacks {

namespace {

// OpenSSL 3 flags and ex-data classes the shims pass on.
constexpr uint64_t kInitLoadCryptoStrings = 0x00000002;
// The init flags are bits of one mask: ciphers and digests together are 0x4 | 0x8 = 0xC, passed in
// a single call.
constexpr uint64_t kInitAddAllCiphers = 0x00000004;
constexpr uint64_t kInitAddAllDigests = 0x00000008;
constexpr uint64_t kInitLoadSslStrings = 0x00200000;
constexpr int kExIndexSslCtx = 2;
constexpr int kExIndexX509StoreCtx = 5;

// Turns a stored address back into a function pointer. The compiler cannot check F against the
// real function, so a call must spell out the successor's exact parameter and return types.
template <typename F>
F As(void* p) {
    return reinterpret_cast<F>(p);
}

using InitFunction = int (*)(uint64_t, const void*);
using ExIndexFunction = int (*)(int, long, void*, void*, void*, void*);

// Shared by SslLibraryInit and SslLoadErrorStrings: their rows name the same successor, so binding
// the second row writes the same address again.
void* g_init_ssl[kMaxSuccessors];
int SslLibraryInit() { return As<InitFunction>(g_init_ssl[0])(0, nullptr) == 1 ? 1 : 0; }
// The result is dropped because the old function returns void.
void SslLoadErrorStrings() { As<InitFunction>(g_init_ssl[0])(kInitLoadSslStrings | kInitLoadCryptoStrings, nullptr); }

void* g_ssl_ex_index[kMaxSuccessors];
int SslCtxGetExNewIndex(long argl, void* argp, void* new_func, void* dup_func, void* free_func) {
    return As<ExIndexFunction>(g_ssl_ex_index[0])(kExIndexSslCtx, argl, argp, new_func, dup_func, free_func);
}

// This OpenSSL speaks no SSL 3.0: the method is as absent as SSL 2.0's.
const void* NoMethod() { return nullptr; }

void* g_init_crypto[kMaxSuccessors];
void ErrLoadCryptoStrings() { As<InitFunction>(g_init_crypto[0])(kInitLoadCryptoStrings, nullptr); }
void AddAllAlgorithmsNoconf() { As<InitFunction>(g_init_crypto[0])(kInitAddAllCiphers | kInitAddAllDigests, nullptr); }

// OpenSSL 3 initialises and cleans up by itself, and locks internally.
void Nothing() {}
void NoLock(int, int, const char*, int) {}
// Callers still keep reference counts through this function, so it does real work and ignores just
// the lock arguments. It returns the value after the addition: a count of 2 with amount -1 gives
// 1.
int CryptoAddLock(int* pointer, int amount, int, const char*, int) {
    return __atomic_add_fetch(pointer, amount, __ATOMIC_SEQ_CST);
}
int MemCtrl(int) { return 0; }
// -1 is RAND_egd's failure result, so the caller learns that no entropy was added.
int NoEgd(const char*) { return -1; }

void* g_strdup[kMaxSuccessors];
// The successor also takes a source file and line, which the old signature does not carry, so
// fixed values are passed. The copy comes from OpenSSL's allocator and must be released through
// it.
char* BufStrdup(const char* text) { return As<char* (*)(const char*, const char*, int)>(g_strdup[0])(text, "", 0); }
void* g_strndup[kMaxSuccessors];
char* BufStrndup(const char* text, size_t size) {
    return As<char* (*)(const char*, size_t, const char*, int)>(g_strndup[0])(text, size, "", 0);
}
void* g_memdup[kMaxSuccessors];
void* BufMemdup(const void* data, size_t size) {
    return As<void* (*)(const void*, size_t, const char*, int)>(g_memdup[0])(data, size, "", 0);
}

void* g_put_error[kMaxSuccessors];
// Splits the old call into three steps whose order matters: slot 0 opens a new record in the
// thread's error queue, slot 1 attaches file and line, slot 2 sets library and reason. The old
// numeric function code is dropped, since OpenSSL 3 takes a function name as text.
void ErrPutError(int lib, int, int reason, const char* file, int line) {
    As<void (*)()>(g_put_error[0])();
    As<void (*)(const char*, int, const char*)>(g_put_error[1])(file, line, nullptr);
    As<void (*)(int, int, const char*, ...)>(g_put_error[2])(lib, reason, nullptr);
}

void* g_cipher_ctx_flags[kMaxSuccessors];
// The flags successor works on a cipher, not a context, so slot 1 first fetches the context's
// cipher. The indexes follow the order of names in the table row; changing one without the other
// would give each function the wrong argument.
unsigned long CipherCtxFlags(const void* ctx) {
    const void* cipher = As<const void* (*)(const void*)>(g_cipher_ctx_flags[1])(ctx);
    return As<unsigned long (*)(const void*)>(g_cipher_ctx_flags[0])(cipher);
}

void* g_store_ex_index[kMaxSuccessors];
int StoreCtxGetExNewIndex(long argl, void* argp, void* new_func, void* dup_func, void* free_func) {
    return As<ExIndexFunction>(g_store_ex_index[0])(kExIndexX509StoreCtx, argl, argp, new_func, dup_func, free_func);
}

// Erases the signature so that different shims fit in one void* column; the caller of the slot
// supplies the type again.
void* Shim(auto function) { return reinterpret_cast<void*>(function); }

// The null shim makes the binding store the successor's own address, so the arguments reach it
// unchanged and no pointer array is needed.
#define NW_ALIAS(name, successor) {name, {successor}, nullptr, nullptr}
#define NW_SIMPLE(name, function) {name, {}, Shim(function), nullptr}

// Successors are looked up through the libssl handle. dlsym on a handle also searches the
// library's dependencies, which is how a libcrypto function such as CRYPTO_get_ex_new_index can be
// found here.
const Fallback kSsl[] = {
    {"SSL_library_init", {"OPENSSL_init_ssl"}, Shim(SslLibraryInit), g_init_ssl},
    {"SSL_load_error_strings", {"OPENSSL_init_ssl"}, Shim(SslLoadErrorStrings), g_init_ssl},
    NW_ALIAS("SSL_get_peer_certificate", "SSL_get1_peer_certificate"),
    {"SSL_CTX_get_ex_new_index", {"CRYPTO_get_ex_new_index"}, Shim(SslCtxGetExNewIndex), g_ssl_ex_index},
    NW_ALIAS("SSLv23_client_method", "TLS_client_method"),
    NW_SIMPLE("SSLv3_client_method", NoMethod),
};

// Two old names may share a successor, as the init and cleanup of EVP_CIPHER_CTX both become its
// reset.
const Fallback kCrypto[] = {
    NW_ALIAS("SSLeay", "OpenSSL_version_num"),
    NW_SIMPLE("CRYPTO_cleanup_all_ex_data", Nothing),
    NW_SIMPLE("ERR_free_strings", Nothing),
    NW_SIMPLE("EVP_cleanup", Nothing),
    NW_SIMPLE("ENGINE_cleanup", Nothing),
    {"ERR_load_crypto_strings", {"OPENSSL_init_crypto"}, Shim(ErrLoadCryptoStrings), g_init_crypto},
    {"OPENSSL_add_all_algorithms_noconf", {"OPENSSL_init_crypto"}, Shim(AddAllAlgorithmsNoconf), g_init_crypto},
    NW_SIMPLE("CRYPTO_lock", NoLock),
    NW_SIMPLE("CRYPTO_add_lock", CryptoAddLock),
    NW_SIMPLE("CRYPTO_mem_ctrl", MemCtrl),
    NW_SIMPLE("RAND_egd", NoEgd),
    {"BUF_strdup", {"CRYPTO_strdup"}, Shim(BufStrdup), g_strdup},
    {"BUF_strndup", {"CRYPTO_strndup"}, Shim(BufStrndup), g_strndup},
    {"BUF_memdup", {"CRYPTO_memdup"}, Shim(BufMemdup), g_memdup},
    {"ERR_put_error", {"ERR_new", "ERR_set_debug", "ERR_set_error"}, Shim(ErrPutError), g_put_error},
    {"EVP_CIPHER_CTX_flags", {"EVP_CIPHER_get_flags", "EVP_CIPHER_CTX_get0_cipher"}, Shim(CipherCtxFlags),
     g_cipher_ctx_flags},
    {"X509_STORE_CTX_get_ex_new_index", {"CRYPTO_get_ex_new_index"}, Shim(StoreCtxGetExNewIndex), g_store_ex_index},
    NW_ALIAS("OpenSSLDie", "OPENSSL_die"),
    NW_ALIAS("EVP_CIPHER_CTX_init", "EVP_CIPHER_CTX_reset"),
    NW_ALIAS("EVP_CIPHER_CTX_cleanup", "EVP_CIPHER_CTX_reset"),
    NW_ALIAS("EVP_MD_CTX_init", "EVP_MD_CTX_reset"),
    NW_ALIAS("EVP_MD_CTX_cleanup", "EVP_MD_CTX_reset"),
    NW_ALIAS("EVP_MD_CTX_create", "EVP_MD_CTX_new"),
    NW_ALIAS("EVP_MD_CTX_destroy", "EVP_MD_CTX_free"),
    NW_ALIAS("EVP_MD_type", "EVP_MD_get_type"),
    NW_ALIAS("EVP_MD_size", "EVP_MD_get_size"),
    NW_ALIAS("EVP_CIPHER_block_size", "EVP_CIPHER_get_block_size"),
    NW_ALIAS("EVP_CIPHER_key_length", "EVP_CIPHER_get_key_length"),
    NW_ALIAS("EVP_CIPHER_iv_length", "EVP_CIPHER_get_iv_length"),
    NW_ALIAS("EVP_CIPHER_flags", "EVP_CIPHER_get_flags"),
    NW_ALIAS("EVP_CIPHER_CTX_block_size", "EVP_CIPHER_CTX_get_block_size"),
    NW_ALIAS("EVP_CIPHER_CTX_key_length", "EVP_CIPHER_CTX_get_key_length"),
    NW_ALIAS("EVP_CIPHER_CTX_iv_length", "EVP_CIPHER_CTX_get_iv_length"),
    NW_ALIAS("EVP_PKEY_id", "EVP_PKEY_get_id"),
    NW_ALIAS("EVP_PKEY_bits", "EVP_PKEY_get_bits"),
    NW_ALIAS("EVP_PKEY_size", "EVP_PKEY_get_size"),
    // 1.1 folded the key-specific digests into SHA-1.
    NW_ALIAS("EVP_dss1", "EVP_sha1"),
    NW_ALIAS("EVP_ecdsa", "EVP_sha1"),
    NW_ALIAS("sk_num", "OPENSSL_sk_num"),
    NW_ALIAS("sk_value", "OPENSSL_sk_value"),
    NW_ALIAS("sk_set", "OPENSSL_sk_set"),
    NW_ALIAS("sk_new", "OPENSSL_sk_new"),
    NW_ALIAS("sk_new_null", "OPENSSL_sk_new_null"),
    NW_ALIAS("sk_free", "OPENSSL_sk_free"),
    NW_ALIAS("sk_pop_free", "OPENSSL_sk_pop_free"),
    NW_ALIAS("sk_delete", "OPENSSL_sk_delete"),
    NW_ALIAS("sk_find", "OPENSSL_sk_find"),
    NW_ALIAS("sk_push", "OPENSSL_sk_push"),
    NW_ALIAS("sk_shift", "OPENSSL_sk_shift"),
    NW_ALIAS("sk_pop", "OPENSSL_sk_pop"),
    NW_ALIAS("sk_zero", "OPENSSL_sk_zero"),
    NW_ALIAS("sk_set_cmp_func", "OPENSSL_sk_set_cmp_func"),
    NW_ALIAS("sk_dup", "OPENSSL_sk_dup"),
    NW_ALIAS("sk_sort", "OPENSSL_sk_sort"),
    NW_ALIAS("lh_new", "OPENSSL_LH_new"),
    NW_ALIAS("lh_free", "OPENSSL_LH_free"),
    NW_ALIAS("lh_insert", "OPENSSL_LH_insert"),
    NW_ALIAS("lh_delete", "OPENSSL_LH_delete"),
    NW_ALIAS("lh_retrieve", "OPENSSL_LH_retrieve"),
    NW_ALIAS("lh_doall_arg", "OPENSSL_LH_doall_arg"),
    NW_ALIAS("lh_num_items", "OPENSSL_LH_num_items"),
    // Left to the trap: the 1.0.2 HMAC_CTX lives in the caller's memory, and pqueue, pitem and the
    // asn1_ helpers were internals that 1.1 withdrew.
};

#undef NW_ALIAS
#undef NW_SIMPLE

}  // namespace

// The count comes from the array itself, so a new row needs no other change. The rows have static
// storage, so the returned pointer stays valid while the module is loaded.
FallbackTable CryptoFallbacks() { return {kCrypto, sizeof(kCrypto) / sizeof(kCrypto[0])}; }
FallbackTable SslFallbacks() { return {kSsl, sizeof(kSsl) / sizeof(kSsl[0])}; }

}  // namespace netweave::ssl_fallbacks
