#include "tls_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

#include "testing/local_server.h"

namespace nwtest {

namespace {

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

OpensslPeer::OpensslPeer(std::vector<std::string> args) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string log = (dir_.path() / "log").string();
    args.insert(args.begin(), "openssl");
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(pipe_fds[0], STDIN_FILENO);
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        execvp("openssl", argv.data());
        _exit(127);
    }
    close(pipe_fds[0]);
    input_ = pipe_fds[1];
    if (pid_ < 0) throw std::runtime_error("fork");
}

OpensslPeer::~OpensslPeer() {
    CloseInput();
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

void OpensslPeer::Send(std::string_view text) {
    if (input_ >= 0 && write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error("write to openssl");
    }
}

void OpensslPeer::CloseInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
}

std::string OpensslPeer::Output() const {
    return std::filesystem::exists(dir_.path() / "log") ? vextest::ReadFile(dir_.path() / "log") : std::string();
}

bool OpensslPeer::WaitFor(std::string_view text, std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (Output().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

OpensslServer::OpensslServer(std::vector<std::string> extra) {
    // A port can be taken between the choice and the bind; s_server then exits, and another is tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = vextest::FreePort(vextest::Protocol::kTcp);
        std::vector<std::string> args = {"s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-naccept",
                                         "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        peer_ = std::make_unique<OpensslPeer>(args);
        if (peer_->WaitFor("ACCEPT")) return;
    }
    throw std::runtime_error("s_server did not start: " + peer_->Output());
}

Socket::~Socket() {
    if (fd_ >= 0) close(fd_);
}

Socket ConnectLoopback(uint16_t port) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = Loopback(port);
    if (connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port));
    }
    return socket;
}

Listener::Listener() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address = Loopback(0);
    if (bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(socket_.get(), 4) != 0) {
        throw std::runtime_error("listen on 127.0.0.1");
    }
    socklen_t length = sizeof address;
    getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
}

Socket Listener::Accept(std::chrono::milliseconds timeout) {
    pollfd ready{socket_.get(), POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(timeout.count())) != 1) throw std::runtime_error("no connection came");
    return Socket(accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

void Pump::Flush() {
    uint8_t buffer[16384];
    for (;;) {
        netweave::MutableByteRange out{buffer, buffer + sizeof buffer};
        session_->GetNetworkOutput(out);
        if (out.end == out.begin) return;
        const auto size = static_cast<size_t>(out.end - out.begin);
        if (send(fd_, buffer, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) return;
    }
}

bool Pump::Receive(std::chrono::milliseconds timeout) {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return false;
    uint8_t buffer[16384];
    const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    session_->ProcessNetworkInput({buffer, buffer + got});
    return true;
}

bool Pump::Drain(std::chrono::milliseconds timeout) {
    bool any = false;
    while (Receive(timeout)) any = true;
    return any;
}

oxa::result_t Pump::Handshake(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const oxa::result_t rc = session_->Handshake();
        Flush();
        if (rc != netweave::secure_result::WouldBlock || std::chrono::steady_clock::now() > until) return rc;
        Receive(100ms);
    }
}

std::string Pump::Read(size_t expected, std::chrono::milliseconds timeout) {
    std::string text;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (text.size() < expected && std::chrono::steady_clock::now() < until) {
        uint8_t buffer[4096];
        netweave::MutableByteRange plain{buffer, buffer + sizeof buffer};
        const oxa::result_t rc = session_->ReadApplicationData(plain);
        Flush();
        if (rc == 0) {
            text.append(reinterpret_cast<const char*>(plain.begin), static_cast<size_t>(plain.end - plain.begin));
        } else if (rc != netweave::secure_result::WouldBlock || !Receive(100ms)) {
            if (rc != netweave::secure_result::WouldBlock) break;
        }
    }
    return text;
}

}  // namespace nwtest
