/*
 * Declares the OpenSSL calls through which the module sets up contexts, runs TLS over BIOs and
 * handles certificates. Hidden visibility keeps these names inside the module, apart from another
 * OpenSSL in the same process. The types stay incomplete, so objects are handled by pointer and
 * are created and freed by the library. Construct the matching library holder before calling a
 * function from here.
 */
#pragma once

// The OpenSSL functions the module's own code calls, with their 1.0.2 prototypes, opaque types and
// the constants it needs. They are the binding's forwarders, bound at run time; the system's
// OpenSSL headers are never included, since several of these names are macros there.

#include <cstdarg>
#include <cstddef>

#pragma GCC visibility push(hidden)
extern "C" {

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_method_st SSL_METHOD;
typedef struct bio_st BIO;
typedef struct bio_method_st BIO_METHOD;
typedef struct x509_st X509;
typedef struct X509_name_st X509_NAME;
typedef struct x509_store_st X509_STORE;
typedef struct x509_store_ctx_st X509_STORE_CTX;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct crypto_ex_data_st CRYPTO_EX_DATA;
typedef int CRYPTO_EX_new(void* parent, void* ptr, CRYPTO_EX_DATA* ad, int idx, long argl, void* argp);
typedef void CRYPTO_EX_free(void* parent, void* ptr, CRYPTO_EX_DATA* ad, int idx, long argl, void* argp);
typedef int CRYPTO_EX_dup(CRYPTO_EX_DATA* to, CRYPTO_EX_DATA* from, void* from_d, int idx, long argl, void* argp);

// Results of SSL_get_error. With memory BIOs, WANT_READ is ordinary: more of the peer's bytes must
// go into the read BIO before the call is repeated.
enum {
    SSL_ERROR_NONE = 0,
    SSL_ERROR_SSL = 1,
    SSL_ERROR_WANT_READ = 2,
    SSL_ERROR_WANT_WRITE = 3,
    SSL_ERROR_WANT_X509_LOOKUP = 4,
    SSL_ERROR_SYSCALL = 5,
    SSL_ERROR_ZERO_RETURN = 6,
};
// Bits to combine: a server that insists on a client certificate passes 0x01 | 0x02 = 0x03, as the
// second bit has no effect without the first.
enum {
    SSL_VERIFY_NONE = 0x00,
    SSL_VERIFY_PEER = 0x01,
    SSL_VERIFY_FAIL_IF_NO_PEER_CERT = 0x02,
};
// Command for SSL_CTX_ctrl. On success the context owns the certificate passed as parg, so the
// caller must not free it.
enum { SSL_CTRL_EXTRA_CHAIN_CERT = 14 };
enum { X509_V_OK = 0 };

// libssl
int SSL_library_init(void);
const SSL_METHOD* TLSv1_client_method(void);
const SSL_METHOD* TLSv1_server_method(void);
const SSL_METHOD* SSLv2_client_method(void);
SSL_CTX* SSL_CTX_new(const SSL_METHOD* method);
void SSL_CTX_free(SSL_CTX* ctx);
X509_STORE* SSL_CTX_get_cert_store(const SSL_CTX* ctx);
int SSL_CTX_set_cipher_list(SSL_CTX* ctx, const char* list);
void SSL_CTX_set_verify(SSL_CTX* ctx, int mode, int (*callback)(int, X509_STORE_CTX*));
void SSL_CTX_set_verify_depth(SSL_CTX* ctx, int depth);
// The context takes its own reference to the key, so the caller still frees the one it holds.
int SSL_CTX_use_PrivateKey(SSL_CTX* ctx, EVP_PKEY* key);
int SSL_CTX_use_certificate(SSL_CTX* ctx, X509* x);
int SSL_CTX_check_private_key(const SSL_CTX* ctx);
long SSL_CTX_ctrl(SSL_CTX* ctx, int cmd, long larg, void* parg);
int SSL_CTX_set_ex_data(SSL_CTX* ctx, int idx, void* data);
void* SSL_CTX_get_ex_data(const SSL_CTX* ctx, int idx);
int SSL_CTX_get_ex_new_index(long argl, void* argp, CRYPTO_EX_new* new_func, CRYPTO_EX_dup* dup_func,
                             CRYPTO_EX_free* free_func);
SSL* SSL_new(SSL_CTX* ctx);
void SSL_free(SSL* ssl);
// Ownership of both BIOs passes to the SSL object, and SSL_free releases them.
void SSL_set_bio(SSL* ssl, BIO* rbio, BIO* wbio);
int SSL_set_cipher_list(SSL* ssl, const char* list);
void SSL_set_verify_depth(SSL* ssl, int depth);
int SSL_use_PrivateKey(SSL* ssl, EVP_PKEY* key);
int SSL_use_certificate(SSL* ssl, X509* x);
int SSL_check_private_key(const SSL* ssl);
int SSL_read(SSL* ssl, void* buf, int num);
int SSL_write(SSL* ssl, const void* buf, int num);
// Call it on the same thread straight after the failed operation, with that result as ret, because
// it also examines the thread's error queue.
int SSL_get_error(const SSL* ssl, int ret);
int SSL_do_handshake(SSL* ssl);
int SSL_shutdown(SSL* ssl);
void SSL_set_connect_state(SSL* ssl);
void SSL_set_accept_state(SSL* ssl);
// This is X509_V_OK also when the peer sent no certificate, so check SSL_get_peer_certificate as
// well.
long SSL_get_verify_result(const SSL* ssl);
// Returns a new reference, to be released with X509_free, or null if there is no peer certificate.
X509* SSL_get_peer_certificate(const SSL* ssl);
SSL_CTX* SSL_get_SSL_CTX(const SSL* ssl);
// This index, given to X509_STORE_CTX_get_ex_data, leads a verify callback to its SSL object.
int SSL_get_ex_data_X509_STORE_CTX_idx(void);

// libcrypto
unsigned long SSLeay(void);
BIO* BIO_new(BIO_METHOD* type);
int BIO_free(BIO* bio);
BIO_METHOD* BIO_s_mem(void);
int BIO_read(BIO* bio, void* data, int len);
int BIO_write(BIO* bio, const void* data, int len);
int BIO_printf(BIO* bio, const char* format, ...);
int BIO_vprintf(BIO* bio, const char* format, va_list args);
int BIO_snprintf(char* buf, size_t n, const char* format, ...);
int BIO_vsnprintf(char* buf, size_t n, const char* format, va_list args);
void ERR_add_error_data(int num, ...);
void ERR_add_error_vdata(int num, va_list args);
unsigned long ERR_get_error(void);
void EVP_PKEY_free(EVP_PKEY* key);
// Success moves *pp past the parsed bytes, so pass a copy of the pointer if the buffer's start is
// still needed.
EVP_PKEY* d2i_AutoPrivateKey(EVP_PKEY** a, const unsigned char** pp, long length);
X509* d2i_X509(X509** a, const unsigned char** in, long len);
int i2d_X509(X509* x, unsigned char** out);
void X509_free(X509* x);
X509_NAME* X509_get_subject_name(X509* x);
char* X509_NAME_oneline(X509_NAME* a, char* buf, int size);
int X509_STORE_add_cert(X509_STORE* ctx, X509* x);
// The certificate is borrowed from the verification context and must not be freed by the callback.
X509* X509_STORE_CTX_get_current_cert(X509_STORE_CTX* ctx);
void* X509_STORE_CTX_get_ex_data(X509_STORE_CTX* ctx, int idx);
int X509_STORE_CTX_get_error(X509_STORE_CTX* ctx);
int X509_STORE_CTX_get_error_depth(X509_STORE_CTX* ctx);

}  // extern "C"
#pragma GCC visibility pop
