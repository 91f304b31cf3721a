/*
 * Sets up one TLS factory, one server object and one set of client parameters, then hands out
 * sessions made from them. Connect creates a session of each kind and drives both through the
 * handshake in memory. Setup errors abort the process, since no test framework is there to report
 * them.
 */
#include "testing/tls/memory_sessions.h"

#include <cstdlib>

#include "secure_transport/secure_logic_factory.h"
#include "testing/tls/tls_certificates.h"

namespace vextest::tls {

MemorySessions::MemorySessions() {
    ::oxa::IObject* object = nullptr;
    if (::netweave::CreateInitializedSecureLogicFactory(&host_, &object) != 0) std::abort();
    logic_ = static_cast<::netweave::ISecureLogicFactory*>(object);
    const Certificates& certs = Certificates::Get();
    // Refers to bytes held by the process-wide Certificates, which are not copied here.
    ca_ = Range(certs.Der("ca"));
    // The parameters point at the ca_ member, so it has to live as long as client_; a copied
    // object would still point into the old one.
    client_ = {{&ca_, &ca_ + 1}, ::netweave::kNoVerifyDepth, {}, {}, 0};
    const ::netweave::ByteRange chain = Range(certs.Der("server"));
    const ::netweave::SecureServerParams server{{&chain, &chain + 1}, Range(certs.KeyDer("server")), 0, {},
                                                ::netweave::kNoVerifyDepth, 0};
    if (logic_->CreateServerSession({&server, ::netweave::SecureServerParams::typeId}, &server_) != 0) std::abort();
}

MemorySessions::~MemorySessions() {
    // No null checks: the constructor aborts unless both objects exist. Both are released before
    // host_, whose address the factory was given, is destroyed.
    server_->Release();
    logic_->Release();
}

::netweave::ISecureSession* MemorySessions::NewClient() {
    ::netweave::ISecureSession* session = nullptr;
    // The result code is dropped; the caller learns of a failure from the null session.
    logic_->CreateClientSession({&client_, ::netweave::SecureClientParams::typeId}, &session);
    return session;
}

::netweave::ISecureSession* MemorySessions::NewAccepted() {
    ::netweave::ISecureSession* session = nullptr;
    server_->AcceptSession(&session);
    return session;
}

std::pair<::netweave::ISecureSession*, ::netweave::ISecureSession*> MemorySessions::Connect() {
    ::netweave::ISecureSession* client = NewClient();
    ::netweave::ISecureSession* accepted = NewAccepted();
    if (!client || !accepted || Handshake(client, accepted) != std::pair<::oxa::result_t, ::oxa::result_t>(0, 0)) {
        std::abort();
    }
    return {client, accepted};
}

}  // namespace vextest::tls
