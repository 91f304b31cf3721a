#pragma once

// The host's transport services over a loopback TCP echo server: whatever address it is asked
// for, a connection reaches the echo server on 127.0.0.1. It records the address texts and the
// time-outs it is given, and can be scripted to fail a step or to answer a read with a time-out,
// a cancellation or a failure.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TransportInterfaces.h"
#include "testing/local_server.h"
#include "testing/oxa/host_object.h"

namespace vextest::oxa {

// python3's socketserver echoing every byte back, on a free port.
class EchoServer {
public:
    EchoServer();
    uint16_t port() const { return server_.port(); }

private:
    LocalServer server_;
};

class FakeRawTransport;
class FakeConnection;

class FakeTransportProvider : public HostObject<vex_engine::ITransportProvider> {
public:
    explicit FakeTransportProvider(uint16_t port);
    ~FakeTransportProvider();

    ::oxa::result_t CreateConnection(const vex_engine::TransportAddress& address,
                                     vex_engine::ITransportConnection** out) override;

    // Failure codes of the steps; 0 lets the step work.
    void FailConnection(::oxa::result_t code) { connection_failure_ = code; }
    void FailRawTransport(::oxa::result_t code) { raw_failure_ = code; }
    // What the next reads answer instead of reading (0: read from the socket).
    void AnswerReads(::oxa::result_t code);

    struct Address {
        std::string host;
        std::string port;
    };
    std::vector<Address> addresses() const;
    std::vector<uint32_t> raw_timeouts() const;
    std::vector<uint32_t> write_timeouts() const;
    size_t closes() const;
    // References the code under test still holds on connections and raw transports.
    int32_t outstanding() const;

private:
    friend class FakeConnection;
    friend class FakeRawTransport;

    uint16_t port_;
    ::oxa::result_t connection_failure_ = 0;
    ::oxa::result_t raw_failure_ = 0;
    mutable std::mutex mutex_;
    ::oxa::result_t read_answer_ = 0;
    std::vector<Address> addresses_;
    std::vector<uint32_t> raw_timeouts_;
    std::vector<uint32_t> write_timeouts_;
    size_t closes_ = 0;
    std::vector<std::unique_ptr<FakeConnection>> connections_;
    std::vector<std::unique_ptr<FakeRawTransport>> transports_;
};

}  // namespace vextest::oxa
