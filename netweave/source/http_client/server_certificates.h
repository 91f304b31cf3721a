#pragma once

// The TLS side of a request: which trust options curl gets, the TLS-context ex-data index that
// links a context to its request, and the import of CA certificates handed over as DER blobs.

#include <cstdint>
#include <vector>

#include "oxa/rtl/object.h"
#include "ssl_loader/openssl_api.h"

namespace netweave {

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

using DerBlobs = std::vector<std::vector<uint8_t>>;

// Adds each blob to the context's certificate store; a blob that does not parse, has bytes after
// its certificate or is refused is traced at level 300 and skipped.
void ImportCaBlobs(SSL_CTX* context, const DerBlobs& blobs, oxa::ITracer* tracer, const void* request);

}  // namespace netweave
