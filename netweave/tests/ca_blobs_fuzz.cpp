// Arbitrary bytes as a CA blob imported into a TLS context.
#include <cstdint>
#include <cstdlib>

#include "http_client/server_certificates.h"
#include "ssl_loader/library_holders.h"
#include "testing/oxa/plain_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // These statics are built once, in this order, so both libraries are held before the context
    // is made; later inputs reuse that context, so what one import changes in it is still there
    // for the next.
    static netweave::CryptoLibraryHolder crypto;
    static netweave::SslLibraryHolder ssl;
    static SSL_CTX* context = SSL_CTX_new(TLSv1_client_method());
    static vextest::oxa::PlainHost host;
    if (!context) std::abort();
    oxa::RefPtr<oxa::ITracer> tracer;
    host.GetInterface(oxa::ITracer::iid, 0, tracer.OutVoid());
    netweave::ImportCaBlobs(context, {std::vector<uint8_t>(data, data + size)}, tracer.get(), data);
    return 0;
}
