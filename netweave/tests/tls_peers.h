#pragma once

// What the TLS tests talk to: openssl s_server and s_client as child processes, loopback sockets,
// and a pump that moves a session's network bytes over a socket.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "netweave/secure_transport.h"
#include "testing/temp_dir.h"

namespace nwtest {

using namespace std::chrono_literals;

// An openssl command; standard input is a pipe, standard output and error go to one log.
class OpensslPeer {
public:
    explicit OpensslPeer(std::vector<std::string> args);
    ~OpensslPeer();
    OpensslPeer(const OpensslPeer&) = delete;
    OpensslPeer& operator=(const OpensslPeer&) = delete;

    void Send(std::string_view text);
    void CloseInput();
    std::string Output() const;
    // Whether the log shows `text` within the time given.
    bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = 5s) const;

private:
    vextest::TempDir dir_;
    pid_t pid_ = -1;
    int input_ = -1;
};

// s_server on a free loopback port, ready to accept.
class OpensslServer {
public:
    explicit OpensslServer(std::vector<std::string> extra);
    uint16_t port() const { return port_; }
    OpensslPeer& peer() { return *peer_; }

private:
    uint16_t port_;
    std::unique_ptr<OpensslPeer> peer_;
};

class Socket {
public:
    explicit Socket(int fd = -1) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Socket& operator=(Socket&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Socket();
    int get() const { return fd_; }

private:
    int fd_;
};

Socket ConnectLoopback(uint16_t port);

class Listener {
public:
    Listener();
    uint16_t port() const { return port_; }
    Socket Accept(std::chrono::milliseconds timeout = 5s);

private:
    Socket socket_;
    uint16_t port_ = 0;
};

// Moves one session's network bytes over a connected socket.
class Pump {
public:
    Pump(netweave::ISecureSession* session, int fd) : session_(session), fd_(fd) {}

    // Sends what the session has for the network.
    void Flush();
    // Feeds what arrives within the time given; false when the peer closed or nothing came.
    bool Receive(std::chrono::milliseconds timeout);
    // Handshake steps until one answers anything but "more input", or the time passes.
    oxa::result_t Handshake(std::chrono::milliseconds timeout = 5s);
    // Plaintext until `expected` bytes came, the peer closed, or the time passed.
    std::string Read(size_t expected, std::chrono::milliseconds timeout = 5s);
    // Feeds whatever arrives in the time given, and says whether anything did.
    bool Drain(std::chrono::milliseconds timeout);

private:
    netweave::ISecureSession* session_;
    int fd_;
};

}  // namespace nwtest
