/*
 * Provides a transport stack over real loopback sockets, with a small Python echo server as a
 * possible peer. The provider makes connections, a connection opens a socket and wraps it in a raw
 * transport, and reads and writes then go straight to that socket. Connections and transports
 * record their calls in the provider and take their scripted failures from it, under the
 * provider's mutex. The provider owns both kinds of object, so it must outlive their use.
 */
#include "testing/oxa/fake_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace vextest::oxa {

namespace {

constexpr const char* kEchoScript = R"(
import socketserver, sys
class Echo(socketserver.BaseRequestHandler):
    def handle(self):
        while True:
            data = self.request.recv(65536)
            if not data:
                return
            self.request.sendall(data)
class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
Server(("127.0.0.1", int(sys.argv[1])), Echo).serve_forever()
)";

}  // namespace

EchoServer::EchoServer() : server_({"python3", "-c", kEchoScript, "{port}"}) {}

// Wraps one connected socket, which it owns and closes in its destructor. It reaches into the
// provider for the mutex, the scripted read answer and the call records, so it must not be used
// after the provider is gone.
class FakeRawTransport : public HostObject<vex_engine::IRawTransport> {
public:
    FakeRawTransport(FakeTransportProvider& owner, int fd) : owner_(owner), fd_(fd) {}
    ~FakeRawTransport() {
        if (fd_ >= 0)
            close(fd_);
    }

    ::oxa::result_t Read(void* buffer, uint32_t* size, uint32_t timeout) override {
        {
            // The lock covers just the check of the scripted answer. Held across poll, it would
            // make Close, writes and the accessors wait for as long as the read does. A read
            // already waiting in poll does not notice a later AnswerReads.
            std::lock_guard lock(owner_.mutex_);
            if (owner_.read_answer_ != 0)
                return owner_.read_answer_;
        }
        pollfd wait{fd_.load(), POLLIN, 0};
        // The timeout is in milliseconds. A value above the int range turns negative in the cast,
        // and poll then waits without limit; 0xFFFFFFFF becomes -1.
        const int ready = poll(&wait, 1, static_cast<int>(timeout));
        if (ready == 0)
            return ::oxa::result::OperationTimeout;
        // When the peer has closed its side recv gives 0, which is passed on as success with *size
        // set to 0. Only negative results are errors, and they leave *size as it was.
        const ssize_t got = ready < 0 ? -1 : recv(wait.fd, buffer, *size, 0);
        if (got < 0)
            return ::oxa::result::Unexpected;
        *size = static_cast<uint32_t>(got);
        return ::oxa::result::NoError;
    }
    ::oxa::result_t Write(const void* buffer, uint32_t size, uint32_t timeout) override {
        {
            std::lock_guard lock(owner_.mutex_);
            owner_.write_timeouts_.push_back(timeout);
        }
        const char* bytes = static_cast<const char*>(buffer);
        // send may take only part of the data, so the loop goes on from the first unsent byte: if
        // 300 of 1000 bytes go out, the next call offers 700. MSG_NOSIGNAL turns a broken
        // connection into an error return instead of a SIGPIPE that would end the test process.
        // The timeout is recorded but does not limit the sending.
        for (uint32_t sent = 0; sent < size;) {
            const ssize_t n = send(fd_.load(), bytes + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return ::oxa::result::Unexpected;
            sent += static_cast<uint32_t>(n);
        }
        return ::oxa::result::NoError;
    }
    ::oxa::result_t Close() override {
        std::lock_guard lock(owner_.mutex_);
        ++owner_.closes_;
        // Shutting down wakes a read that is blocked in poll on another thread. The descriptor
        // itself stays open until the destructor, so its number cannot be reused for another
        // socket while that read still holds it.
        shutdown(fd_.load(), SHUT_RDWR);
        return ::oxa::result::NoError;
    }

private:
    FakeTransportProvider& owner_;
    std::atomic<int> fd_;
};

class FakeConnection : public HostObject<vex_engine::ITransportConnection> {
public:
    explicit FakeConnection(FakeTransportProvider& owner) : owner_(owner) {}

    ::oxa::result_t CreateRawTransport(uint32_t timeout, vex_engine::IRawTransport** out) override {
        *out = nullptr;
        // Held through connect as well, so that recording the timeout, connecting and storing the
        // transport happen as one step for other threads.
        std::lock_guard lock(owner_.mutex_);
        owner_.raw_timeouts_.push_back(timeout);
        if (owner_.raw_failure_ != 0)
            return owner_.raw_failure_;
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(owner_.port_);
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // socket may have failed, in which case connect is skipped and there is nothing to close.
        // On either failure *out stays null.
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
            if (fd >= 0)
                close(fd);
            return ::oxa::result::Unexpected;
        }
        // The provider's list keeps the transport alive whatever the caller releases; the AddRef
        // below adds the caller's reference, which outstanding() counts until it is released.
        owner_.transports_.push_back(std::make_unique<FakeRawTransport>(owner_, fd));
        *out = owner_.transports_.back().get();
        (*out)->AddRef();
        return ::oxa::result::NoError;
    }

private:
    FakeTransportProvider& owner_;
};

FakeTransportProvider::FakeTransportProvider(uint16_t port) : port_(port) {}
// Defined here because destroying the lists of unique_ptr needs the complete connection and
// transport classes, which exist only in this source file.
FakeTransportProvider::~FakeTransportProvider() = default;

::oxa::result_t FakeTransportProvider::CreateConnection(const vex_engine::TransportAddress& address,
                                                        vex_engine::ITransportConnection** out) {
    *out = nullptr;
    std::lock_guard lock(mutex_);
    // Recorded before the scripted failure is checked, so refused attempts show up in addresses()
    // too.
    addresses_.push_back({address.host.c_str(), address.port.c_str()});
    if (connection_failure_ != 0)
        return connection_failure_;
    connections_.push_back(std::make_unique<FakeConnection>(*this));
    *out = connections_.back().get();
    (*out)->AddRef();
    return ::oxa::result::NoError;
}

void FakeTransportProvider::AnswerReads(::oxa::result_t code) {
    std::lock_guard lock(mutex_);
    read_answer_ = code;
}

std::vector<FakeTransportProvider::Address> FakeTransportProvider::addresses() const {
    std::lock_guard lock(mutex_);
    return addresses_;
}

std::vector<uint32_t> FakeTransportProvider::raw_timeouts() const {
    std::lock_guard lock(mutex_);
    return raw_timeouts_;
}

std::vector<uint32_t> FakeTransportProvider::write_timeouts() const {
    std::lock_guard lock(mutex_);
    return write_timeouts_;
}

size_t FakeTransportProvider::closes() const {
    std::lock_guard lock(mutex_);
    return closes_;
}

int32_t FakeTransportProvider::outstanding() const {
    // Sums the references on every connection and transport made so far. Objects whose references
    // are gone remain in the lists and add 0.
    std::lock_guard lock(mutex_);
    int32_t total = 0;
    for (const auto& c : connections_)
        total += c->references();
    for (const auto& t : transports_)
        total += t->references();
    return total;
}

}  // namespace vextest::oxa
