#include "server_certificates.h"

#include <atomic>
#include <climits>

#include "http_trace.h"
#include "oxa/rtl/spin_lock.h"

namespace netweave {

using http_trace::Id;
using http_trace::Line;

TlsOptions ChooseTlsOptions(bool hasHandler, bool hasBlobs, bool hasCaFile) {
    const uint8_t import = hasBlobs && !hasCaFile ? tls_context_flags::ImportBlobs : 0;
    if (hasHandler) return {0, 0, static_cast<uint8_t>(tls_context_flags::VerifyCallback | import)};
    return {1, 2, import};
}

int RequestExDataIndex() {
    static std::atomic<int> index{-1};
    const int known = index.load(std::memory_order_acquire);
    if (known >= 0) return known;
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
        X509_free(certificate);
        if (added != 1) Line(tracer, 300, "httpcli\t Req", Id{request}, " #", i, ": cert import failure: ", added);
    }
}

}  // namespace netweave
