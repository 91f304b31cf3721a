#pragma once

// The TLS algorithm combinations a client accepts, each with its OpenSSL cipher-list word.

#include <cstddef>

#include "netweave/http_client_records.h"

namespace netweave {

struct CipherSuite {
    HttpsEncryptionInfo ids;
    const char* cipher;
};

// The first row whose four ids equal `ids`; null when the combination is not accepted.
const CipherSuite* FindCipherSuite(const HttpsEncryptionInfo& ids);

// The rows in search order.
const CipherSuite* CipherSuites(size_t* count);

}  // namespace netweave
