/*
 * Implements a non-blocking IPv4 socket whose blocking waits can be ended from another thread. The
 * constructor opens the socket together with a pipe, and a receive first waits in select on both,
 * so readable data, a timeout or a byte in the pipe ends the wait. Closing writes that byte before
 * it drops the descriptor, while the pipe itself lives until destruction. Operations give 0 for
 * success and 1 for failure or stop, and a wait that ends without data gives 2.
 */
#include "sys_api/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>

#include "sys_api/log_line.h"

namespace lantrel::sys_api {

template <typename Interface, int kType>
SystemSpecificSocket<Interface, kType>::SystemSpecificSocket(const VEXAllocator* allocator)
    : CommonSock<Interface, int, kType>(allocator) {
    int fd = ::socket(AF_INET, kType, 0);
    if (fd < 0) {
        LogFailure(this->allocator_, "\"socket: socket\"", errno);
        return;
    }
    // The second socket is opened while 0 is still occupied, so it cannot be given 0 again. Its
    // errno is saved because the close that follows may overwrite it.
    if (fd == 0) {
        // Descriptor 0 is the standard input of a process that closed it; never hold it.
        int second = ::socket(AF_INET, kType, 0);
        int error = errno;
        ::close(0);
        if (second < 0) {
            LogFailure(this->allocator_, "\"socket: socket\"", error);
            return;
        }
        fd = second;
    }
    this->fd_ = fd;
    LogLine(this->allocator_, kLogFlood) << "Lantrel Socket: socket open fd='" << fd << "'";
    // On the early returns above, closed_ keeps its initial true and fd_ stays -1, so Close has
    // nothing to do.
    this->closed_ = false;
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, (flags < 0 ? 0 : flags) | O_NONBLOCK);
    int pipe_fds[2];
    // Without the pipe the socket stays open and can still send, but WaitReadable refuses to run,
    // so RecvFrom gives 1.
    if (::pipe(pipe_fds) != 0) {
        this->pipe_read_ = -1;
        this->pipe_write_ = -1;
        LogFailure(this->allocator_, "\"socket: pipe\"", errno);
        return;
    }
    this->pipe_read_ = pipe_fds[0];
    this->pipe_write_ = pipe_fds[1];
}

template <typename Interface, int kType>
SystemSpecificSocket<Interface, kType>::~SystemSpecificSocket() {
    // Close needs the write end for its stop byte, so the pipe goes second.
    Close();
    ClosePipe();
}

template <typename Interface, int kType>
void SystemSpecificSocket<Interface, kType>::ClosePipe() {
    for (auto* fd : {&this->pipe_read_, &this->pipe_write_}) {
        // The exchange hands each descriptor to one caller only, so a repeated call finds -1 and
        // closes nothing twice.
        int value = fd->exchange(-1);
        if (value != -1) {
            ::close(value);
        }
    }
}

// The address goes into the socket structure unchanged, so it must already be in network byte
// order; SendTo takes host order. The port is in host order in both.
template <typename Interface, int kType>
int SystemSpecificSocket<Interface, kType>::Bind(uint16_t port, uint32_t address) {
    this->port_ = port;
    int fd = this->fd_;
    int reuse = 0;
    socklen_t length = sizeof(reuse);
    if (::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &length) != 0) {
        ReportError("getsockopt failed");
        return 1;
    }
    // The option has to be set before bind to have an effect on it.
    if (reuse != 1) {
        reuse = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0) {
            ReportError("setsockopt failed");
            return 1;
        }
    }
    LogLine(this->allocator_, kLogFlood) << "Lantrel Socket: Binding to port: " << port;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = address;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        ReportError("bind failed");
        return 1;
    }
    return 0;
}

template <typename Interface, int kType>
int SystemSpecificSocket<Interface, kType>::SendTo(const ByteBuffer& buffer, uint32_t address,
                                                   uint16_t port) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(address);
    if (::sendto(this->fd_, buffer.data, buffer.size, 0, reinterpret_cast<const sockaddr*>(&peer),
                 sizeof(peer)) < 0) {
        ReportError("sendto failed");
        return 1;
    }
    return 0;
}

// Gives 0 when a datagram can be read, 1 on a stop, an error or a missing descriptor, and 2 on a
// timeout or when the socket was closed meanwhile.
template <typename Interface, int kType>
int SystemSpecificSocket<Interface, kType>::WaitReadable(uint32_t timeout_ms) {
    int fd = this->fd_;
    int pipe_read = this->pipe_read_;
    if (fd == -1 || pipe_read == -1) {
        return 1;
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    FD_SET(pipe_read, &readable);
    // Split into seconds and microseconds: 2500 ms becomes 2 s and 500000 us. Zero makes select
    // poll and return at once.
    timeval timeout{static_cast<time_t>(timeout_ms / 1000),
                    static_cast<suseconds_t>(timeout_ms % 1000) * 1000};
    // select wants the highest descriptor plus one: with 5 and 6 it gets 7.
    int ready = ::select((fd > pipe_read ? fd : pipe_read) + 1, &readable, nullptr, nullptr, &timeout);
    if (ready < 0) {
        if (errno == EBADF) {
            LogLine(this->allocator_, kLogFlood) << "Lantrel Socket: select on closed file descriptor";
        } else {
            ReportError("socket: select failed");
        }
        return 1;
    }
    // The stop byte comes first: Close writes it and then drops the descriptor, so a waiter
    // woken by Close nearly always finds the descriptor gone as well.
    if (FD_ISSET(pipe_read, &readable)) {
        LogLine(this->allocator_, kLogFlood) << "Lantrel Socket: stop event received";
        return 1;
    }
    // The members are read again because Close may have run during select, and the local fd would
    // then be stale.
    if (this->fd_ == -1 || this->pipe_read_ == -1) {
        return 2;
    }
    if (FD_ISSET(fd, &readable)) {
        return 0;
    }
    return 2;
}

template <typename Interface, int kType>
int SystemSpecificSocket<Interface, kType>::RecvFrom(uint32_t timeout_ms, ByteBuffer& buffer,
                                                     uint32_t* address, uint16_t* port) {
    // On entry size is the capacity of data, on success the number of bytes received. It is
    // cleared first, so every failure or timeout leaves it 0.
    uint64_t capacity = buffer.size;
    buffer.size = 0;
    int waited = WaitReadable(timeout_ms);
    if (waited != 0) {
        return waited;
    }
    ssize_t received;
    if (address != nullptr || port != nullptr) {
        sockaddr_in peer{};
        socklen_t length = sizeof(peer);
        received =
            ::recvfrom(this->fd_, buffer.data, capacity, 0, reinterpret_cast<sockaddr*>(&peer), &length);
        // The outputs are written only when data arrived. They are in host order, so they can be
        // passed to SendTo as they are for a reply.
        if (received > 0) {
            uint32_t host_address = ntohl(peer.sin_addr.s_addr);
            uint16_t host_port = ntohs(peer.sin_port);
            if (address != nullptr) {
                *address = host_address;
            }
            if (port != nullptr) {
                *port = host_port;
            }
            char dotted[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof(dotted));
            LogLine(this->allocator_, kLogFlood) << "Lantrel Socket: dst addr: " << dotted;
            LogLine(this->allocator_, kLogFlood) << "Lantrel Socket: dst port: " << host_port;
        }
    } else {
        received = ::recv(this->fd_, buffer.data, capacity, 0);
    }
    if (received == 0) {
        LogLine(this->allocator_, kLogError) << "Lantrel Socket: recv failed: peer shutdown";
        return 1;
    }
    if (received < 0) {
        ReportError("recv failed");
        return 1;
    }
    buffer.size = static_cast<uint64_t>(received);
    return 0;
}

template <typename Interface, int kType>
void SystemSpecificSocket<Interface, kType>::Close() {
    if (this->closed_) {
        return;
    }
    int fd = this->fd_;
    LogLine(this->allocator_, kLogFlood) << "Lantrel Socket: socket close fd='" << fd << "'";
    int pipe_write = this->pipe_write_;
    if (pipe_write != -1) {
        // The value of the byte is irrelevant, since the waiter only tests whether the pipe is
        // readable and never reads it.
        static const char kStop = '!';
        [[maybe_unused]] ssize_t written = ::write(pipe_write, &kStop, 1);
    }
    ::close(fd);
    this->fd_ = -1;
    this->closed_ = true;
}

template <typename Interface, int kType>
int SystemSpecificSocket<Interface, kType>::ReportError(const char* text) {
    // Saved first, because building the log line may change errno. The result is always 0, so
    // callers return their own failure code.
    int error = errno;
    LogLine line(this->allocator_, kLogError);
    line << text << ":";
    line.ErrorText(error) << "(code:" << error << ").";
    return 0;
}

// The member bodies are visible only in this source file, so each socket kind used elsewhere needs
// its explicit instantiation here.
template class SystemSpecificSocket<IUdpSocket, SOCK_DGRAM>;

}  // namespace lantrel::sys_api
