/*
 * Resolves the four algorithm ids of a TLS connection to an OpenSSL cipher-list word by walking
 * one constant table from the top. Single algorithms come first in the table, complete suites
 * after them. Callers get pointers into that table, which stay valid for the life of the program
 * and are not theirs to free.
 */
#include "http_client/cipher_suites.h"

namespace netweave {

namespace {

// Marks a part as explicitly absent, as in aNULL and eNULL. It differs from 0, which a row uses
// for a part its word does not name.
constexpr uint8_t kNone = 255;

// Constant data, in place before any entry point can be called.
constexpr CipherSuite kSuites[] = {
    {{0, 0, 0, 0}, "DEFAULT"},       {{0, kNone, 0, 0}, "aNULL"},       {{0, 0, kNone, 0}, "eNULL"},
    {{1, 1, 0, 0}, "RSA"},           {{0, 1, 0, 0}, "aRSA"},            {{0, 2, 0, 0}, "aDSS"},
    {{0, 0, 1, 0}, "AES128"},        {{0, 0, 2, 0}, "AES256"},          {{0, 0, 3, 0}, "DES"},
    {{0, 0, 4, 0}, "3DES"},          {{0, 0, 5, 0}, "RC4"},             {{0, 0, 0, 1}, "MD5"},
    {{0, 0, 0, 2}, "SHA"},           {{0, 0, 0, 3}, "SHA256"},          {{0, 0, 0, 4}, "SHA384"},
    {{1, 1, kNone, 1}, "NULL-MD5"},  {{1, 1, kNone, 2}, "NULL-SHA"},    {{1, 1, kNone, 3}, "NULL-SHA256"},
    {{1, 1, 1, 2}, "AES128-SHA"},    {{1, 1, 2, 2}, "AES256-SHA"},      {{1, 1, 1, 3}, "AES128-SHA256"},
    {{1, 1, 2, 3}, "AES256-SHA256"}, {{1, 1, 5, 1}, "RC4-MD5"},         {{1, 1, 5, 2}, "RC4-SHA"},
};

// Compares exactly, so 0 is no wildcard: {1, 1, 1, 2} finds AES128-SHA, while {1, 1, 1, 0} finds
// no row.
bool Same(const HttpsEncryptionInfo& a, const HttpsEncryptionInfo& b) {
    return a.KeyExchangeAlgorithmId == b.KeyExchangeAlgorithmId &&
           a.AuthenticationAlgorithmId == b.AuthenticationAlgorithmId &&
           a.EncryptionAlgorithmId == b.EncryptionAlgorithmId && a.DigestAlgorithmId == b.DigestAlgorithmId;
}

}  // namespace

const CipherSuite* FindCipherSuite(const HttpsEncryptionInfo& ids) {
    for (const CipherSuite& suite : kSuites) {
        if (Same(suite.ids, ids)) return &suite;
    }
    return nullptr;
}

const CipherSuite* CipherSuites(size_t* count) {
    *count = sizeof kSuites / sizeof kSuites[0];
    return kSuites;
}

}  // namespace netweave
