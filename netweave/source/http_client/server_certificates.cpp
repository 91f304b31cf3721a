/*
 * Decides how a request's server is trusted and carries that out in OpenSSL. PrepareTlsContext
 * runs for each new TLS context: it resets the handshake's state, installs the verify callback,
 * links the context to its ServerVerification and imports the CA blobs. During the handshake
 * OpenSSL then calls VerifyServerCertificate, which finds that record through the ex-data index,
 * collects the chain in it and lets the caller's handler decide at the server's own certificate.
 * The record is linked by raw pointer, so it must outlive the handshakes that use it.
 */
#include "server_certificates.h"

#include <algorithm>
#include <atomic>
#include <climits>

#include "http_trace.h"
#include "oxa/rtl/spin_lock.h"

namespace netweave {

using http_trace::Id;
using http_trace::Line;

// A CA file takes precedence over blobs. A handler with blobs and no file gives {0, 0, 3}: curl's
// own checks are off and both context flags are set. No handler with both blobs and a file gives
// {1, 2, 0}, so no context callback is needed.
TlsOptions ChooseTlsOptions(bool hasHandler, bool hasBlobs, bool hasCaFile) {
    const uint8_t import = hasBlobs && !hasCaFile ? tls_context_flags::ImportBlobs : 0;
    if (hasHandler) return {0, 0, static_cast<uint8_t>(tls_context_flags::VerifyCallback | import)};
    return {1, 2, import};
}

int RequestExDataIndex() {
    static std::atomic<int> index{-1};
    const int known = index.load(std::memory_order_acquire);
    if (known >= 0) return known;
    // The index is tested again under the lock, since another thread may have registered it after
    // the first look. A failed registration leaves a negative index, and the next call tries
    // again.
    oxa::StaticInitSpinLock lock;
    if (index.load(std::memory_order_relaxed) < 0) {
        static char kName[] = "QV HttpClient Handle";
        index.store(SSL_CTX_get_ex_new_index(0, kName, nullptr, nullptr, nullptr), std::memory_order_seq_cst);
    }
    return index.load();
}

void ImportCaBlobs(SSL_CTX* context, const DerBlobs& blobs, oxa::ITracer* tracer, const void* request) {
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    for (size_t i = 0; i < blobs.size(); ++i) {
        const std::vector<uint8_t>& blob = blobs[i];
        if (blob.size() > static_cast<size_t>(INT_MAX)) {
            Line(tracer, 300, "httpcli\t Req ", Id{request}, " #", i, ": cert parse failure: oversized, ", blob.size());
            continue;
        }
        // d2i_X509 moves the cursor past the bytes it used, so what remains shows trailing data: a
        // 900-byte blob holding an 896-byte certificate leaves 4 and is skipped.
        const unsigned char* cursor = blob.data();
        X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(blob.size()));
        if (!certificate) {
            Line(tracer, 300, "httpcli\t Req ", Id{request}, " #", i, ": cert parse failure: ", ERR_get_error());
            continue;
        }
        const size_t left = static_cast<size_t>(blob.data() + blob.size() - cursor);
        if (left != 0) {
            X509_free(certificate);
            Line(tracer, 300, "httpcli\t Req ", Id{request}, " #", i,
                 ": cert parse failure: extra trailing bytes are present, count = ", left);
            continue;
        }
        const int added = X509_STORE_add_cert(store, certificate);
        // The store takes a reference of its own, so ours is dropped whether or not the import
        // worked.
        X509_free(certificate);
        if (added != 1) Line(tracer, 300, "httpcli\t Req", Id{request}, " #", i, ": cert import failure: ", added);
    }
}

// A code without a case of its own, such as 21, becomes Other, so each failed check leaves some
// status for the handler.
uint8_t CertificateStatus(int verifyError) {
    switch (verifyError) {
        case 10: case 13: case 14: return certificate_status::ValidityPeriod;
        case 4: case 6: case 7: return certificate_status::Signature;
        case 18: case 19: case 24: case 27: return certificate_status::Trust;
        default: return certificate_status::Other;
    }
}

namespace {

constexpr int kUnableToVerifyLeafSignature = 21;
constexpr CURLcode kContextFailed = CURLE_FAILED_INIT;

int VerifyServerCertificate(int preverify, X509_STORE_CTX* store) {
    // The way back to the request goes from the store context to the connection, to its SSL_CTX,
    // and from there to the pointer PrepareTlsContext stored.
    SSL* connection = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* v = static_cast<ServerVerification*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(connection), RequestExDataIndex()));
    if (!v) return 0;
    X509* certificate = X509_STORE_CTX_get_current_cert(store);
    if (!certificate) {
        Line(v->tracer, 300, "httpcli\tReq ", Id{v->requestId}, ": server certificate is not available");
        return 0;
    }
    // The first i2d_X509 call only measures. The second writes and advances its pointer, hence the
    // separate variable.
    const int length = i2d_X509(certificate, nullptr);
    if (length < 0) {
        Line(v->tracer, 300, "httpcli\tReq ", Id{v->requestId}, ": could not serialize certificate: ", length);
        return 0;
    }
    std::vector<uint8_t> der(static_cast<size_t>(length));
    unsigned char* out = der.data();
    i2d_X509(certificate, &out);
    // OpenSSL can call back several times for one certificate. Comparing the DER bytes with the
    // last entry keeps it a single entry that gathers several status codes.
    const bool same = !v->chain.empty() && v->chain.back().certificate.size() == der.size() &&
                      std::equal(der.begin(), der.end(), v->chain.back().certificate.begin());
    if (!same) {
        CertificateChainEntry entry;
        entry.certificate.append(der.data(), der.size());
        v->chain.push_back(std::move(entry));
    }
    const int error = preverify ? 0 : X509_STORE_CTX_get_error(store);
    if (!preverify) {
        // This stays set for the rest of the handshake; a later certificate that passes does not
        // clear it.
        v->chainFailed = true;
        v->chain.back().statusCodes.push_back(CertificateStatus(error));
    }
    const int depth = X509_STORE_CTX_get_error_depth(store);
    char subject[256] = "";
    X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject);
    Line(v->tracer, 800, "httpcli\tReq ", Id{v->requestId}, ": verify callback for \"", subject,
         "\", pre/depth/err ", preverify, "/", depth, "/", error);
    // Returning 1 makes OpenSSL go on after an error, so that the handler sees the whole chain.
    // Depth 1, or depth 0 with an error other than 21, only records; depth 0 with error 21 or with
    // no error goes on to the handler.
    if (depth != 0 || (!preverify && error != kUnableToVerifyLeafSignature)) return 1;
    // The handler gets its own copy, server certificate first; the chain stays as met.
    const std::vector<CertificateChainEntry> handed(v->chain.rbegin(), v->chain.rend());
    // The answer starts as 0 if any check failed and as 1 otherwise, and stands unless the handler
    // overwrites it. It alone decides; the verdict code is just traced.
    uint8_t accept = v->chainFailed ? 0 : 1;
    const oxa::result_t verdict =
        v->handler->OnServerCertificate(v->client, *v->request, handed.data(), handed.data() + handed.size(), &accept);
    Line(v->tracer, 700, "httpcli\tReq ", Id{v->requestId}, ": validation result: ", verdict, ", ", accept ? 1 : 0);
    return accept ? 1 : 0;
}

}  // namespace

CURLcode PrepareTlsContext(CURL*, void* context, void* verification) {
    auto* v = static_cast<ServerVerification*>(verification);
    auto* tls = static_cast<SSL_CTX*>(context);
    if (!tls) return kContextFailed;
    // Every connection makes a context of its own: what one handshake met says nothing of the next.
    v->chain.clear();
    v->chainFailed = false;
    if (v->contextFlags & tls_context_flags::VerifyCallback) {
        SSL_CTX_set_verify(tls, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, VerifyServerCertificate);
        // Without this link the callback would find no record and reject each certificate, so the
        // connection is given up here instead.
        if (SSL_CTX_set_ex_data(tls, RequestExDataIndex(), v) != 1) return kContextFailed;
    }
    if (v->contextFlags & tls_context_flags::ImportBlobs) ImportCaBlobs(tls, v->blobs, v->tracer, v->requestId);
    return CURLE_OK;
}

}  // namespace netweave
