/*
 * Writes the HTTP client's proxy setting and transfer counts as short pieces of trace text,
 * straight into the caller's stream and without a line end.
 */
#include "http_trace_writers.h"

namespace netweave {

// Host "proxy.lan", port 8080, authKind 2 and a user name give ["proxy.lan:8080", ntlm with
// authstr]. An authKind other than 0 and 2 reads as basic.
void WriteCurlProxy(oxa::TextFormatStream& stream, const CurlProxySetting& proxy) {
    stream << "[";
    if (proxy.address.empty()) {
        stream << "empty]";
        return;
    }
    stream << "\"";
    stream.WriteText(proxy.address.c_str(), proxy.address.size());
    stream << ":";
    stream.WriteUnsigned(proxy.port);
    stream << "\", ";
    if (proxy.authKind == 0) {
        stream << "no auth";
    } else {
        stream << (proxy.authKind == 2 ? "ntlm" : "basic");
        stream << (proxy.userName.empty() ? " without authstr" : " with authstr");
    }
    stream << "]";
}

void WriteTransferProgress(oxa::TextFormatStream& stream, const TransferProgress& progress) {
    stream << "(cur/tot): ";
    stream.WriteUnsigned(progress.sentCurrent);
    stream << "/";
    stream.WriteUnsigned(progress.sentTotal);
    stream << " sent, ";
    stream.WriteUnsigned(progress.receivedCurrent);
    stream << "/";
    stream.WriteUnsigned(progress.receivedTotal);
    stream << " rcvd";
}

}  // namespace netweave
