#pragma once

// The TLS side of a request: which trust options curl gets, the TLS-context ex-data index that
// links a context to its request, and the import of CA certificates handed over as DER blobs.

#include <cstdint>
#include <vector>

#include <curl/curl.h>

#include "netweave/http_client_callbacks.h"
#include "netweave/http_client_records.h"
#include "oxa/rtl/object.h"
#include "ssl_loader/openssl_api.h"

namespace netweave {

using DerBlobs = std::vector<std::vector<uint8_t>>;

namespace tls_context_flags {
inline constexpr uint8_t VerifyCallback = 1;  // install the verify callback, link the context to the request
inline constexpr uint8_t ImportBlobs = 2;     // import the CA blobs into the context's store
}  // namespace tls_context_flags

struct TlsOptions {
    long verifyPeer;
    long verifyHost;
    uint8_t contextFlags;  // the context callback is set only when not 0
};

// Without a handler curl always verifies the peer and its name: against the CA file, the blobs,
// or the system's trust store when there is neither. With one, the handler decides.
TlsOptions ChooseTlsOptions(bool hasHandler, bool hasBlobs, bool hasCaFile);

// Registered once per process.
int RequestExDataIndex();

struct IHttpClient;

// What a request's TLS contexts need to let the caller's handler judge the server: the handler,
// the request as the handler sees it, the CA blobs, and the chain met in the current handshake.
struct ServerVerification {
    ICertificateHandler* handler = nullptr;  // null: curl verifies
    IHttpClient* client = nullptr;
    const HttpRequestInfo* request = nullptr;
    const void* requestId = nullptr;
    oxa::ITracer* tracer = nullptr;
    DerBlobs blobs;
    uint8_t contextFlags = 0;
    std::vector<CertificateChainEntry> chain;  // in the order OpenSSL checks it, root first
    bool chainFailed = false;
};

// curl's CURLOPT_SSL_CTX_FUNCTION, with a ServerVerification as its data.
CURLcode PrepareTlsContext(CURL* easy, void* context, void* verification);
// OpenSSL's status code of a verification error, as the handler gets it.
uint8_t CertificateStatus(int verifyError);

// Adds each blob to the context's certificate store; a blob that does not parse, has bytes after
// its certificate or is refused is traced at level 300 and skipped.
void ImportCaBlobs(SSL_CTX* context, const DerBlobs& blobs, oxa::ITracer* tracer, const void* request);

}  // namespace netweave
