#pragma once

// A TLS factory in process over a plain host (no test framework), with a server object on the test server certificate
// and client parameters trusting the test authority: pairs of sessions that talk through memory.

#include <utility>

#include "netweave/secure_transport.h"
#include "testing/oxa/plain_host.h"

namespace vextest::tls {

class MemorySessions {
public:
    MemorySessions();  // aborts when the factory or the server cannot be made
    ~MemorySessions();
    MemorySessions(const MemorySessions&) = delete;
    MemorySessions& operator=(const MemorySessions&) = delete;

    // New sessions with one reference each; null when their creation failed.
    ::netweave::ISecureSession* NewClient();
    ::netweave::ISecureSession* NewAccepted();
    // A client and an accepted session with their handshake done (aborts otherwise).
    std::pair<::netweave::ISecureSession*, ::netweave::ISecureSession*> Connect();

private:
    ::vextest::oxa::PlainHost host_;
    ::netweave::ISecureLogicFactory* logic_ = nullptr;
    ::netweave::ISecureServerSession* server_ = nullptr;
    ::netweave::ByteRange ca_{};
    ::netweave::SecureClientParams client_{};
};

}  // namespace vextest::tls
