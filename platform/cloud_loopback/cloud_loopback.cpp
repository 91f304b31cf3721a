/*
 * Carries out one request and answer with a service on the local machine over TCP. Exchange checks
 * its arguments, connects, sends a framed request and then collects bytes until ReadAnswer reports
 * a whole answer or an error. The socket does not block, so whenever a step cannot go on, Wait
 * polls for it against one deadline and an optional cancel descriptor. Failures come back as
 * result codes, and the socket is closed on each way out.
 */
#include "cloud_loopback/cloud_loopback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

namespace cloud_loopback {

namespace {

using Clock = std::chrono::steady_clock;

// The bytes are widened before shifting because a byte would otherwise become a signed int, and
// 0x80 or more shifted by 24 does not fit in one. The bytes 00 00 01 02 give 258.
uint32_t BigEndian32(const uint8_t* bytes) {
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

void PutBigEndian32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

bool ParsePort(const char* text, uint16_t* port) {
    if (*text == '\0') {
        return false;
    }
    uint32_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        // Five digits at most keep the value below 100000, so the sum cannot overflow before the
        // range check. Leading zeros are accepted: "00080" is port 80.
        if (*p < '0' || *p > '9' || p - text >= 5) {
            return false;
        }
        value = value * 10 + static_cast<uint32_t>(*p - '0');
    }
    if (value == 0 || value > 65535) {
        return false;
    }
    *port = static_cast<uint16_t>(value);
    return true;
}

// The socket address of a loopback endpoint, or false.
bool ParseEndpoint(const char* endpoint, sockaddr_storage* address, socklen_t* length) {
    if (endpoint == nullptr) {
        return false;
    }
    // Clears the fields not set below, such as the IPv6 scope. The output is complete only when
    // the function returns true, since a refused IPv4 text may leave it partly filled.
    std::memset(address, 0, sizeof(*address));
    const std::string text(endpoint);
    uint16_t port = 0;
    // Only this exact spelling of the IPv6 loopback is taken; the prefix has six characters, hence
    // the offset 6 for the port.
    if (text.rfind("[::1]:", 0) == 0) {
        if (!ParsePort(endpoint + 6, &port)) {
            return false;
        }
        auto* six = reinterpret_cast<sockaddr_in6*>(address);
        six->sin6_family = AF_INET6;
        six->sin6_port = htons(port);
        six->sin6_addr = in6addr_loopback;
        *length = sizeof(sockaddr_in6);
        return true;
    }
    const size_t colon = text.find(':');
    if (colon == std::string::npos || !ParsePort(endpoint + colon + 1, &port)) {
        return false;
    }
    auto* four = reinterpret_cast<sockaddr_in*>(address);
    // inet_pton takes only the dotted form of four decimal numbers.
    if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &four->sin_addr) != 1 ||
        (ntohl(four->sin_addr.s_addr) >> 24) != 127) {
        return false;
    }
    four->sin_family = AF_INET;
    four->sin_port = htons(port);
    *length = sizeof(sockaddr_in);
    return true;
}

// Owns the descriptor and closes it once; copying is ruled out because two owners would close the
// same number twice. A negative value, as from a failed socket call, is held but not closed.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Waits for the events until the deadline: 0, the time-out code, the cancel code once `abort_fd`
// is readable, or the errno's code.
oxa::result_t Wait(int fd, short events, bool bounded, Clock::time_point deadline, int abort_fd) {
    for (;;) {
        int wait_ms = -1;
        if (bounded) {
            // Rounds down to whole milliseconds, so with less than one left the wait already
            // counts as timed out.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                return oxa::result::OperationTimeout;
            }
            wait_ms = static_cast<int>(left);
        }
        // Without a cancel descriptor poll is told of one entry only and the second is not looked
        // at.
        pollfd entries[2] = {{fd, events, 0}, {abort_fd, POLLIN, 0}};
        const int ready = poll(entries, abort_fd < 0 ? 1 : 2, wait_ms);
        if (ready > 0) {
            // Cancelling wins when both descriptors are ready. A result of 0 can also mean an
            // error or hang-up on `fd`, which the caller learns from its next socket call.
            return abort_fd >= 0 && entries[1].revents != 0 ? oxa::result::OperationCancelled : 0;
        }
        if (ready == 0) {
            return oxa::result::OperationTimeout;
        }
        // A signal only restarts the loop, and the time left is worked out again from the fixed
        // deadline, so repeated signals do not lengthen the wait.
        if (errno != EINTR) {
            return oxa::ErrnoToPlatformResult(errno);
        }
    }
}

}  // namespace

AnswerState ReadAnswer(const uint8_t* bytes, size_t size, size_t limit, size_t* length) {
    // Compares only the bytes that have arrived, so a wrong first byte is refused at once and an
    // empty buffer just asks for more.
    const size_t magic = size < 4 ? size : 4;
    if (std::memcmp(bytes, kMagic, magic) != 0) {
        return AnswerState::kBadMagic;
    }
    if (size < kAnswerHeader) {
        return AnswerState::kNeedMore;
    }
    // Stored before the limit check, so the announced length is also available with kTooLarge.
    const uint32_t announced = BigEndian32(bytes + 4);
    *length = announced;
    if (announced > limit) {
        return AnswerState::kTooLarge;
    }
    // The header check above keeps the subtraction from wrapping. With 5 announced bytes, 12
    // received are not enough and 13 are; bytes beyond that do not matter.
    return size - kAnswerHeader >= announced ? AnswerState::kComplete : AnswerState::kNeedMore;
}

// Uses the same parser as Exchange, so the two accept exactly the same endpoints.
bool IsLoopbackEndpoint(const char* endpoint) {
    sockaddr_storage address;
    socklen_t length = 0;
    return ParseEndpoint(endpoint, &address, &length);
}

bool IsServiceName(const char* service) {
    if (service == nullptr) {
        return false;
    }
    const size_t n = std::strlen(service);
    // The upper bound also lets the length fit into the single byte that the request frame has for
    // it.
    if (n == 0 || n > kMaxServiceName) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        const char c = service[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) {
            return false;
        }
    }
    return true;
}

oxa::result_t Exchange(const char* endpoint, const char* service, const void* payload, size_t size,
                       uint32_t timeout_ms, size_t answer_limit, std::vector<uint8_t>* answer, int abort_fd) {
    sockaddr_storage address;
    socklen_t address_length = 0;
    if (answer == nullptr || !ParseEndpoint(endpoint, &address, &address_length) || !IsServiceName(service) ||
        size > kMaxPayload || (payload == nullptr && size != 0)) {
        return oxa::result::InvalidArgument;
    }
    // Refused arguments leave the caller's vector as it was; a later failure leaves it empty.
    answer->clear();
    const bool bounded = timeout_ms != 0;
    // Fixed once, so connecting, sending and receiving share the same time allowance.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);

    Socket socket_fd(socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket_fd.fd() < 0) {
        return oxa::ErrnoToPlatformResult(errno);
    }
    const int fd = socket_fd.fd();
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), address_length) != 0) {
        if (errno != EINPROGRESS) {
            return oxa::ErrnoToPlatformResult(errno);
        }
        if (const oxa::result_t waited = Wait(fd, POLLOUT, bounded, deadline, abort_fd); waited != 0) {
            return waited;
        }
        int error = 0;
        socklen_t error_length = sizeof(error);
        // Becoming writable only says that the connection attempt has ended; whether it succeeded
        // is read from SO_ERROR.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) {
            return oxa::ErrnoToPlatformResult(errno);
        }
        if (error != 0) {
            return oxa::ErrnoToPlatformResult(error);
        }
    }

    const size_t name_length = std::strlen(service);
    // The frame holds the magic, one length byte, the name and the payload size. For the name "ab"
    // and 3 payload bytes that is 11 bytes, with 2 at index 4 and 00 00 00 03 from index 7.
    std::vector<uint8_t> request(4 + 1 + name_length + 4);
    std::memcpy(request.data(), kMagic, 4);
    request[4] = static_cast<uint8_t>(name_length);
    std::memcpy(request.data() + 5, service, name_length);
    PutBigEndian32(request.data() + 5 + name_length, static_cast<uint32_t>(size));
    // The payload is sent from the caller's memory as a second part, without a copy. When it is
    // empty the inner loop does not run, so a null pointer is not touched.
    const uint8_t* parts[] = {request.data(), static_cast<const uint8_t*>(payload)};
    const size_t lengths[] = {request.size(), size};
    for (int part = 0; part < 2; ++part) {
        for (size_t sent = 0; sent < lengths[part];) {
            // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
            // closed by the peer into an error code, where SIGPIPE would by default end the
            // process.
            const ssize_t n = send(fd, parts[part] + sent, lengths[part] - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return oxa::ErrnoToPlatformResult(errno);
            }
            if (const oxa::result_t waited = Wait(fd, POLLOUT, bounded, deadline, abort_fd); waited != 0) {
                return waited;
            }
        }
    }

    // The header first, so that an announced length over the limit is refused before its bytes.
    std::vector<uint8_t> received;
    // The total number of bytes to hold before asking again: 8 for the header, then 13 if it
    // announces 5. It stays above what has been received, so recv is not called for zero bytes and
    // a return of 0 does mean a closed connection.
    size_t want = kAnswerHeader;
    size_t length = 0;
    for (;;) {
        const size_t have = received.size();
        received.resize(want);
        const ssize_t n = recv(fd, received.data() + have, want - have, 0);
        if (n > 0) {
            received.resize(have + static_cast<size_t>(n));
            switch (ReadAnswer(received.data(), received.size(), answer_limit, &length)) {
                case AnswerState::kComplete:
                    answer->assign(received.begin() + kAnswerHeader, received.begin() + kAnswerHeader + length);
                    return 0;
                case AnswerState::kTooLarge:
                    return oxa::result::InvalidSize;
                case AnswerState::kBadMagic:
                    return oxa::result::UnspecifiedError;
                case AnswerState::kNeedMore:
                    if (received.size() >= kAnswerHeader) {
                        // Reached only after ReadAnswer has held the length against the limit, so
                        // the peer cannot make the buffer grow past the header plus
                        // `answer_limit`.
                        want = kAnswerHeader + length;
                    }
                    // Continues the outer loop, past the handling below that is meant for a recv
                    // without data.
                    continue;
            }
        }
        // Removes the space added for this attempt, so that the size again counts received bytes
        // only. Shrinking allocates nothing, and errno still belongs to recv.
        received.resize(have);
        // The peer closed the connection before the answer was whole.
        if (n == 0) {
            return oxa::result::UnspecifiedError;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return oxa::ErrnoToPlatformResult(errno);
        }
        if (const oxa::result_t waited = Wait(fd, POLLIN, bounded, deadline, abort_fd); waited != 0) {
            return waited;
        }
    }
}

}  // namespace cloud_loopback
