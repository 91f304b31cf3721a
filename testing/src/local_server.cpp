#include "testing/local_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace vextest {
namespace {

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

int SocketType(Protocol protocol) { return protocol == Protocol::kTcp ? SOCK_STREAM : SOCK_DGRAM; }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {
        if (fd_ < 0) {
            throw std::system_error(errno, std::generic_category(), "socket");
        }
    }
    ~Fd() { close(fd_); }
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

uint16_t FreePort(Protocol protocol) {
    Fd fd(socket(AF_INET, SocketType(protocol), 0));
    sockaddr_in addr = Loopback(0);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::system_error(errno, std::generic_category(), "bind");
    }
    socklen_t len = sizeof addr;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

LocalServer::LocalServer(std::vector<std::string> argv, Protocol protocol,
                         std::chrono::milliseconds ready_timeout, uint16_t fixed_port)
    : protocol_(protocol) {
    if (fixed_port != 0) {
        port_ = fixed_port;
        if (!Start(argv, ready_timeout)) {
            throw std::runtime_error(argv[0] + " exited before it bound port " + std::to_string(port_));
        }
        return;
    }
    // A free port can be taken (by another test's client socket, or on the TCP side a server also
    // listens on) before the server binds it: such a server exits at once, and a fresh port is tried.
    constexpr int kAttempts = 5;
    for (int attempt = 1;; ++attempt) {
        port_ = FreePort(protocol);
        if (Start(argv, ready_timeout)) {
            return;
        }
        if (attempt == kAttempts) {
            throw std::runtime_error(argv[0] + " exited before it bound port " + std::to_string(port_));
        }
    }
}

bool LocalServer::Start(std::vector<std::string> argv, std::chrono::milliseconds ready_timeout) {
    const std::string port_text = std::to_string(port_);
    for (auto& arg : argv) {
        for (size_t at; (at = arg.find("{port}")) != std::string::npos;) {
            arg.replace(at, 6, port_text);
        }
    }
    std::vector<char*> args;
    for (auto& arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);

    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (pid_ == 0) {
        // A test that dies without its destructors (a sanitizer's halt) takes its server along.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        execvp(args[0], args.data());
        _exit(127);
    }

    const auto deadline = std::chrono::steady_clock::now() + ready_timeout;
    while (!PortInUse()) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            // 127: the program could not be run at all, which no other port mends.
            if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) {
                throw std::runtime_error(argv[0] + " exited before it bound port " + port_text);
            }
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            Stop();
            throw std::runtime_error(argv[0] + " did not bind port " + port_text + " in time");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The port may be in use by someone else (another test's socket, or the TCP side of a port a
    // server also listens on), and then the server exits at once: give it the moment to.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

LocalServer::~LocalServer() { Stop(); }

// A TCP server is ready when it accepts; a UDP one when the port can no longer be bound.
bool LocalServer::PortInUse() const {
    Fd fd(socket(AF_INET, SocketType(protocol_), 0));
    sockaddr_in addr = Loopback(port_);
    if (protocol_ == Protocol::kTcp) {
        return connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    return bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
}

void LocalServer::Stop() {
    if (pid_ <= 0) {
        return;
    }
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

}  // namespace vextest
