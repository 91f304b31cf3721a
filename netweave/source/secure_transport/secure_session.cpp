/*
 * Runs TLS 1.0 sessions without touching a socket: OpenSSL reads from one memory buffer and writes
 * to another. The caller feeds received bytes in with ProcessNetworkInput, calls Handshake until
 * it returns NoError, then reads and writes application data, and fetches what must be sent with
 * GetNetworkOutput after each step. WouldBlock means that more bytes from the peer are needed
 * first. A server session holds the shared context and makes one connection per accepted client.
 * Constructors throw on bad parameters, while the session methods return codes.
 */
#include "secure_session.h"

#include <climits>
#include <memory>

#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/object_impl.h"
#include "oxa/rtl/service_strategy.h"
#include "oxa/system/failed_check.h"
#include "ssl_loader/library_holders.h"
#include "ssl_loader/openssl_api.h"

namespace netweave {

namespace {

constexpr char kFile[] = "netweave/source/secure_transport/secure_session";
// OpenSSL's name for a suite with SHA integrity and no encryption. It is set only when the
// parameters' cipherMode asks for it.
constexpr char kNullSha[] = "NULL-SHA";
// The second flag has an effect only together with the first: a client that sends no certificate
// then fails the handshake.
constexpr int kVerifyAndRequire = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;

// The do-while makes the check a single statement, so it can stand in an if without braces. The
// exception carries the line of the failed check.
#define NW_CHECK(condition) \
    do {                    \
        if (!(condition)) throw oxa::CheckFailedException(kFile, __LINE__); \
    } while (0)

struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct ConnectionFree {
    void operator()(SSL* connection) const { SSL_free(connection); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Context = std::unique_ptr<SSL_CTX, ContextFree>;
using Connection = std::unique_ptr<SSL, ConnectionFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// A length the decoder's `long` can carry; anything longer is no DER blob of ours.
long DerLength(const ByteRange& blob) {
    // The int limit holds even where long is wider, so a blob is accepted or refused alike on each
    // platform.
    NW_CHECK(blob.begin && blob.size() <= static_cast<std::size_t>(INT_MAX));
    return static_cast<long>(blob.size());
}

Certificate DecodeCertificate(const ByteRange& blob) {
    const unsigned char* cursor = blob.begin;
    Certificate certificate(d2i_X509(nullptr, &cursor, DerLength(blob)));
    // The decoder moves the cursor past what it read. It must land exactly on the end: an 800-byte
    // certificate in an 804-byte blob throws.
    NW_CHECK(certificate && cursor == blob.end);
    return certificate;
}

Key DecodePrivateKey(const ByteRange& blob) {
    const unsigned char* cursor = blob.begin;
    // The key's type is detected from its DER structure, so callers need not name it.
    Key key(d2i_AutoPrivateKey(nullptr, &cursor, DerLength(blob)));
    NW_CHECK(key && cursor == blob.end);
    return key;
}

// An empty list throws, since a side that must verify its peer could then trust nobody. The store
// keeps its own reference, and ours is freed at the end of each round.
void AddAuthorities(SSL_CTX* context, const BlobList& authorities) {
    NW_CHECK(!authorities.empty());
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    for (const ByteRange* blob = authorities.begin; blob != authorities.end; ++blob) {
        Certificate certificate = DecodeCertificate(*blob);
        NW_CHECK(X509_STORE_add_cert(store, certificate.get()) == 1);
    }
}

// The chain behind the first certificate; the context takes each one over.
void AddExtraChain(SSL_CTX* context, const BlobList& chain) {
    // The first blob is the side's own certificate and is installed separately. Three blobs add
    // the second and third; a chain of one adds none.
    for (const ByteRange* blob = chain.begin + 1; blob < chain.end; ++blob) {
        Certificate certificate = DecodeCertificate(*blob);
        NW_CHECK(SSL_CTX_ctrl(context, SSL_CTRL_EXTRA_CHAIN_CERT, 0, certificate.get()) != 0);
        // The context owns the certificate once the call has succeeded. Releasing it before the
        // check would leak it on failure, and not releasing it would free it twice.
        certificate.release();
    }
}

// Call this directly after the failed operation and on the same thread, because SSL_get_error also
// looks at the thread's error queue. WANT_READ means the input buffer ran dry. WANT_WRITE is
// answered as Unexpected, since a memory buffer grows instead of asking the writer to wait.
oxa::result_t SslErrorToResult(SSL* connection, int returned) {
    switch (SSL_get_error(connection, returned)) {
        case SSL_ERROR_SSL: return secure_result::TlsFailure;
        case SSL_ERROR_WANT_READ: return secure_result::WouldBlock;
        case SSL_ERROR_WANT_WRITE: return oxa::result::Unexpected;
        case SSL_ERROR_ZERO_RETURN: return secure_result::PeerClosed;
        default: return oxa::result::UnspecifiedError;
    }
}

class SecureSessionImpl
    : public oxa::SimpleObjectBase<oxa::ObjectRootEx<oxa::FullServiceStrategy>, ISecureSession> {
public:
    // A client session.
    SecureSessionImpl(oxa::IServiceLocator* locator, const SecureParamsRef& ref)
        : SimpleObjectBase(locator), verifyPeer_(true) {
        // The parameters arrive as an untyped pointer, so the type id has to match before the
        // cast.
        NW_CHECK(ref.typeId == SecureClientParams::typeId);
        const auto& params = *static_cast<const SecureClientParams*>(ref.params);
        context_.reset(SSL_CTX_new(TLSv1_client_method()));
        NW_CHECK(context_);
        AddAuthorities(context_.get(), params.caCertificates);
        connection_.reset(SSL_new(context_.get()));
        NW_CHECK(connection_);
        // The sentinel leaves OpenSSL's default depth in force.
        if (params.verifyDepth != kNoVerifyDepth) {
            SSL_set_verify_depth(connection_.get(), static_cast<int>(params.verifyDepth));
        }
        // A client certificate is optional and needs both parts; a chain without a key, or a key
        // without a chain, is ignored.
        if (!params.certificateChain.empty() && !params.privateKey.empty()) {
            Certificate own = DecodeCertificate(*params.certificateChain.begin);
            NW_CHECK(SSL_use_certificate(connection_.get(), own.get()) == 1);
            own.reset();
            // Extra certificates belong to the context and not to the connection. That works here
            // because a client session has a context of its own.
            AddExtraChain(context_.get(), params.certificateChain);
            Key key = DecodePrivateKey(params.privateKey);
            NW_CHECK(SSL_use_PrivateKey(connection_.get(), key.get()) == 1);
            key.reset();
            // Confirms that the private key belongs to the certificate, so a mismatch shows now
            // and not in the middle of a handshake.
            NW_CHECK(SSL_check_private_key(connection_.get()) == 1);
        }
        if (params.cipherMode == kCipherModeNullSha) {
            NW_CHECK(SSL_set_cipher_list(connection_.get(), kNullSha) == 1);
        }
        AttachBuffers();
        // SSL_do_handshake needs to know its role; a client sends the first message.
        SSL_set_connect_state(connection_.get());
    }

    // A session accepted on a server's context, which the connection keeps its own reference to.
    SecureSessionImpl(oxa::IServiceLocator* locator, SSL_CTX* serverContext, bool verifyClients)
        : SimpleObjectBase(locator), verifyPeer_(verifyClients) {
        // SSL_new takes a reference to the server's context, so this session can outlive the
        // server object. Its own context_ stays empty.
        connection_.reset(SSL_new(serverContext));
        NW_CHECK(connection_);
        AttachBuffers();
        SSL_set_accept_state(connection_.get());
    }

    oxa::result_t ProcessNetworkInput(const ByteRange& networkIn) override {
        if (networkIn.empty()) return oxa::result::NoError;
        // BIO_write takes an int, so a longer range is refused whole and not cut short.
        if (networkIn.size() > static_cast<std::size_t>(INT_MAX)) return ShortWrite();
        const int sslRes = BIO_write(input_, networkIn.begin, static_cast<int>(networkIn.size()));
        if (sslRes < 0 || static_cast<size_t>(sslRes) != networkIn.size()) return ShortWrite();
        return oxa::result::NoError;
    }

    // On entry the range is the free room, on return what was filled: with 4096 bytes of room and
    // 517 waiting, end becomes begin + 517. An empty buffer gives an empty range and still
    // NoError, so the caller should repeat until nothing comes back.
    oxa::result_t GetNetworkOutput(MutableByteRange& networkOut) override {
        const std::size_t room = static_cast<std::size_t>(networkOut.end - networkOut.begin);
        const int read = room == 0 ? 0 : BIO_read(output_, networkOut.begin, static_cast<int>(std::min<std::size_t>(room, INT_MAX)));
        networkOut.end = networkOut.begin + (read > 0 ? read : 0);
        return oxa::result::NoError;
    }

    oxa::result_t Handshake() override {
        // A refusal is final; a repeated call must not turn it into success.
        if (refused_) return secure_result::PeerNotVerified;
        const int done = SSL_do_handshake(connection_.get());
        if (done != 1) return SslErrorToResult(connection_.get(), done);
        // A client connection sets no verify mode, so OpenSSL finishes the handshake even with an
        // untrusted server and only records the result, which is checked here. For a server that
        // verifies clients the handshake itself already fails, and this check repeats the rule.
        if (verifyPeer_ && !PeerVerified()) {
            // The TLS connection is complete all the same: nothing may pass over it from now on.
            refused_ = true;
            return secure_result::PeerNotVerified;
        }
        return oxa::result::NoError;
    }

    oxa::result_t WriteApplicationData(const ByteRange& plaintext) override {
        if (refused_) return secure_result::PeerNotVerified;
        if (plaintext.size() > static_cast<std::size_t>(INT_MAX)) return oxa::result::InvalidArgument;
        // The encrypted record lands in the output buffer and leaves only when the caller fetches
        // it. In OpenSSL's default mode a positive return means the whole range was taken.
        const int written = SSL_write(connection_.get(), plaintext.begin, static_cast<int>(plaintext.size()));
        return written > 0 ? oxa::result::NoError : SslErrorToResult(connection_.get(), written);
    }

    // On success end is pulled in to the bytes read: 5 bytes into a 16384-byte range leave end at
    // begin + 5. On any other result both pointers become null, so the caller must keep its own
    // pointer to the buffer.
    oxa::result_t ReadApplicationData(MutableByteRange& plaintext) override {
        oxa::result_t rc = secure_result::PeerNotVerified;
        if (!refused_) {
            const std::size_t room = static_cast<std::size_t>(plaintext.end - plaintext.begin);
            const int read =
                SSL_read(connection_.get(), plaintext.begin, static_cast<int>(std::min<std::size_t>(room, INT_MAX)));
            if (read > 0) {
                plaintext.end = plaintext.begin + read;
                return oxa::result::NoError;
            }
            rc = SslErrorToResult(connection_.get(), read);
        }
        plaintext.begin = nullptr;
        plaintext.end = nullptr;
        return rc;
    }

    oxa::result_t Shutdown() override {
        const int done = SSL_shutdown(connection_.get());
        if (done == 1) return oxa::result::NoError;
        // Zero means that our closing alert is written but the peer's has not been seen. The
        // caller sends the output, feeds in the answer and calls again. A refused session may also
        // be shut down.
        if (done == 0) return secure_result::WouldBlock;
        return SslErrorToResult(connection_.get(), done);
    }

private:
    void AttachBuffers() {
        BIO* input = BIO_new(BIO_s_mem());
        BIO* output = BIO_new(BIO_s_mem());
        if (!input || !output) {
            // Until SSL_set_bio takes them over nobody owns the buffers, so the one that was
            // created has to be freed by hand.
            if (input) BIO_free(input);
            if (output) BIO_free(output);
            throw oxa::CheckFailedException(kFile, __LINE__);
        }
        SSL_set_bio(connection_.get(), input, output);
        // These are borrowed pointers, valid as long as the connection lives; they must not be
        // freed separately.
        input_ = input;
        output_ = output;
    }

    bool PeerVerified() const {
        // Presence is tested first because OpenSSL also reports X509_V_OK when the peer sent no
        // certificate. The call returns a reference of its own, which is dropped at once.
        X509* peer = SSL_get_peer_certificate(connection_.get());
        if (!peer) return false;
        X509_free(peer);
        return SSL_get_verify_result(connection_.get()) == X509_V_OK;
    }

    oxa::result_t ShortWrite() const {
        oxa::FormatFailedCheck(GetTracer(), oxa::trace_level::Error, kFile, 259,
                               "static_cast<size_t>(sslRes) == networkIn.size()", "bool", false);
        return oxa::result::OutOfMemory;
    }

    // The declaration order matters: on destruction the connection goes first, then the context,
    // and the libraries that free them last.
    CryptoLibraryHolder crypto_;
    SslLibraryHolder ssl_;
    Context context_;
    Connection connection_;  // owns both buffers
    BIO* input_ = nullptr;
    BIO* output_ = nullptr;
    bool verifyPeer_;
    bool refused_ = false;
};

class SecureServerSessionImpl
    : public oxa::SimpleObjectBase<oxa::ObjectRootEx<oxa::FullServiceStrategy>, ISecureServerSession> {
public:
    SecureServerSessionImpl(oxa::IServiceLocator* locator, const SecureParamsRef& ref) : SimpleObjectBase(locator) {
        NW_CHECK(ref.typeId == SecureServerParams::typeId);
        const auto& params = *static_cast<const SecureServerParams*>(ref.params);
        context_.reset(SSL_CTX_new(TLSv1_server_method()));
        NW_CHECK(context_);
        // Unlike a client, a server must have both a certificate and a key; either one missing
        // throws.
        NW_CHECK(!params.certificateChain.empty());
        Certificate own = DecodeCertificate(*params.certificateChain.begin);
        NW_CHECK(SSL_CTX_use_certificate(context_.get(), own.get()) == 1);
        own.reset();
        AddExtraChain(context_.get(), params.certificateChain);
        NW_CHECK(!params.privateKey.empty());
        Key key = DecodePrivateKey(params.privateKey);
        NW_CHECK(SSL_CTX_use_PrivateKey(context_.get(), key.get()) == 1);
        key.reset();
        NW_CHECK(SSL_CTX_check_private_key(context_.get()) == 1);
        if (params.verifyClients) {
            // With a null callback OpenSSL's own verdict stands. The authorities added next are
            // then required, and an empty list throws.
            SSL_CTX_set_verify(context_.get(), kVerifyAndRequire, nullptr);
            AddAuthorities(context_.get(), params.caCertificates);
            if (params.verifyDepth != kNoVerifyDepth) {
                SSL_CTX_set_verify_depth(context_.get(), static_cast<int>(params.verifyDepth));
            }
            // Passed to each accepted session, which checks the client again after its handshake.
            verifyClients_ = true;
        } else {
            SSL_CTX_set_verify(context_.get(), SSL_VERIFY_NONE, nullptr);
        }
        if (params.cipherMode == kCipherModeNullSha) {
            NW_CHECK(SSL_CTX_set_cipher_list(context_.get(), kNullSha) == 1);
        }
    }

    // Sessions share this context and take the verification rule from it. A null output pointer is
    // caught by the try block and becomes a traced code.
    oxa::result_t AcceptSession(ISecureSession** session) override {
        try {
            NW_CHECK(session);
            *session = new SecureSessionImpl(GetServiceLocator(), context_.get(), verifyClients_);
            return oxa::result::NoError;
        } catch (...) {
            return oxa::TraceCurrentException(GetTracer(), oxa::trace_level::Error);
        }
    }

private:
    // The sessions' library holders keep the library open; this object needs none of its own.
    Context context_;
    bool verifyClients_ = false;
};

#undef NW_CHECK

}  // namespace

ISecureSession* NewClientSession(oxa::IServiceLocator* locator, const SecureParamsRef& params) {
    return new SecureSessionImpl(locator, params);
}

ISecureServerSession* NewServerSession(oxa::IServiceLocator* locator, const SecureParamsRef& params) {
    return new SecureServerSessionImpl(locator, params);
}

}  // namespace netweave
