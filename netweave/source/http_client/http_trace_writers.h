#pragma once

// Trace forms of the HTTP client's proxy and byte counts, shared with the proxy detection that
// logs the same values.

#include <cstdint>

#include "oxa/rtl/string.h"
#include "oxa/rtl/trace.h"

namespace netweave {

// The proxy as curl is given it; an empty address means no proxy. authKind: 0 curl's default
// method, 1 basic, 2 NTLM.
struct CurlProxySetting {
    uint32_t authKind = 0;
    oxa::string_t address;
    uint16_t port = 0;
    oxa::string_t userName;
    oxa::string_t password;
};

struct TransferProgress {
    uint64_t sentTotal = 0;
    uint64_t sentCurrent = 0;
    uint64_t receivedTotal = 0;
    uint64_t receivedCurrent = 0;
};

// "[empty]" or "[\"host:port\", <auth>]"; the password is never written.
void WriteCurlProxy(oxa::TextFormatStream& stream, const CurlProxySetting& proxy);
// "(cur/tot): s/S sent, r/R rcvd", the numbers in the stream's base.
void WriteTransferProgress(oxa::TextFormatStream& stream, const TransferProgress& progress);

}  // namespace netweave
