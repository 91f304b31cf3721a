/*
 * Declares the contract between a TLS user and the session code. A factory takes a tagged
 * parameter block and returns either a client session or a server object, whose AcceptSession
 * hands out sessions of the same ISecureSession type. From there both roles work alike: received
 * bytes go in through ProcessNetworkInput, bytes to send come out through GetNetworkOutput, and
 * plaintext passes through the two application data calls.
 */
#pragma once

// TLS sessions over memory buffers (class netweave::classes::SecureLogicFactory). The caller moves
// the network bytes; certificates and keys are DER.

#include <cstdint>

#include "oxa/rtl/object.h"

namespace netweave {

// Half-open and non-owning: `end` points one past the last byte, so begin = p and end = p + 5 give
// size 5.
struct ByteRange {
    const uint8_t* begin;
    const uint8_t* end;
    bool empty() const { return begin == end; }
    std::size_t size() const { return static_cast<std::size_t>(end - begin); }
};

// A caller's buffer: on return `end` marks what was written.
struct MutableByteRange {
    uint8_t* begin;
    uint8_t* end;
};

// An array of ranges, not of bytes. Here empty() means that there are no blobs; a list holding one
// zero-length blob is not empty.
struct BlobList {
    const ByteRange* begin;
    const ByteRange* end;
    bool empty() const { return begin == end; }
};

// The pointer has lost its type, so typeId must be the constant of the struct that params really
// points to.
struct SecureParamsRef {
    const void* params;
    uint32_t typeId;
};

inline constexpr uint32_t kNoVerifyDepth = 0xFFFFFFFF;
inline constexpr uint64_t kCipherModeNullSha = 1;

struct SecureClientParams {
    static constexpr uint32_t typeId = 0x7820a5b0;
    BlobList caCertificates;
    uint32_t verifyDepth;
    BlobList certificateChain;
    ByteRange privateKey;
    uint64_t cipherMode;
};

struct SecureServerParams {
    static constexpr uint32_t typeId = 0x5863fa71;
    BlobList certificateChain;
    ByteRange privateKey;
    uint8_t verifyClients;
    BlobList caCertificates;
    uint32_t verifyDepth;
    uint64_t cipherMode;
};

// Success codes besides 0, and the session's failures of its own.
namespace secure_result {
// Counts as success, so a caller that tests only for failure cannot tell it from 0.
inline constexpr oxa::result_t WouldBlock = static_cast<oxa::result_t>(0x20010001);
inline constexpr oxa::result_t TlsFailure = static_cast<oxa::result_t>(0x80020227);
inline constexpr oxa::result_t PeerClosed = static_cast<oxa::result_t>(0x80020223);
inline constexpr oxa::result_t PeerNotVerified = static_cast<oxa::result_t>(0x80020228);
}  // namespace secure_result

struct ISecureSession : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x096a94d7;
    using base_interface = oxa::IObject;

    virtual oxa::result_t ProcessNetworkInput(const ByteRange& networkIn) = 0;
    virtual oxa::result_t GetNetworkOutput(MutableByteRange& networkOut) = 0;
    virtual oxa::result_t Handshake() = 0;
    virtual oxa::result_t WriteApplicationData(const ByteRange& plaintext) = 0;
    virtual oxa::result_t ReadApplicationData(MutableByteRange& plaintext) = 0;
    virtual oxa::result_t Shutdown() = 0;

protected:
    // Protected and non-virtual, so a holder cannot delete through the interface and has to
    // release its reference instead.
    ~ISecureSession() = default;
};

struct ISecureServerSession : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x8147ab9f;
    using base_interface = oxa::IObject;

    virtual oxa::result_t AcceptSession(ISecureSession** session) = 0;

protected:
    ~ISecureServerSession() = default;
};

struct ISecureLogicFactory : oxa::IObject {
    static constexpr oxa::iid_t iid = 0xa7f8a299;
    using base_interface = oxa::IObject;

    virtual oxa::result_t CreateServerSession(const SecureParamsRef& params, ISecureServerSession** server) = 0;
    virtual oxa::result_t CreateClientSession(const SecureParamsRef& params, ISecureSession** session) = 0;

protected:
    ~ISecureLogicFactory() = default;
};

}  // namespace netweave
