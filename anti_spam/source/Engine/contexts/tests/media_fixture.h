/*
 * Supplies the surroundings a session or check context needs in a test: a library context with
 * fakes, bases held in memory, and both ends of a datagram exchange. A test makes the context
 * first, since bases take its allocator, then a sink, and passes the sink's port to the proxy.
 * Bases set on the proxy reach the session when it asks, and bytes the session sends go over
 * loopback UDP to the sink, where Next picks them up.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "CFLibraryInterface.h"
#include "DIdavo/DynamicContext.h"
#include "DIdavo/VEXError.h"
#include "EngineInterface.h"
#include "ProviderProxy.h"
#include "fstorage.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/ivh/fake_ivh.h"

namespace mediatest {

// A filtration library whose filters open on any filter database and only count.
class FakeCFLibrary : public CFLibraryInterface {
public:
    using CFLibraryInterface::CFLibraryInterface;
    // Counts the attempt before deciding, so a failed open is counted too. The storage itself
    // serves as the filter handle, which is non-null for any real storage and needs no freeing.
    void* filter_open_fs(const VEXAllocator*, void*, fstorage* storage) override {
        ++opened;
        return open_fails ? nullptr : storage;
    }
    int filter_close(void*) override {
        ++closed;
        return 0;
    }
    int opened = 0;
    int closed = 0;
    bool open_fails = false;
};

// A library context with the engine interface (6.1.1.27) and, when asked, the fake filtration and
// image-signature libraries, on a counting allocator.
class MediaContext {
public:
    explicit MediaContext(bool with_cf = true, bool with_ivh = true);
    // Runs before the members are destroyed, so the allocator is still there when the context
    // gives its memory back.
    ~MediaContext() { DestroyDynamicContext(context_); }
    MediaContext(const MediaContext&) = delete;
    MediaContext& operator=(const MediaContext&) = delete;

    dynamic_context_t* context() const { return context_; }
    const VEXAllocator* alloc() const { return alloc_.get(); }
    vextest::CountingAllocator& counting() { return alloc_; }
    FakeCFLibrary* cf() const { return cf_; }
    ivhtest::FakeIVHLibrary* ivh() const { return ivh_; }

private:
    vextest::CountingAllocator alloc_;
    dynamic_context_t* context_;
    // Stays null when the library was not asked for, as does ivh_. The context makes the
    // libraries, so neither pointer is of use after it is destroyed.
    FakeCFLibrary* cf_ = nullptr;
    ivhtest::FakeIVHLibrary* ivh_ = nullptr;
};

// A base image opened as a storage over its own bytes.
class MemoryBase {
public:
    MemoryBase(const VEXAllocator* allocator, std::string image);
    ~MemoryBase();
    MemoryBase(const MemoryBase&) = delete;
    MemoryBase& operator=(const MemoryBase&) = delete;
    fstorage* get() const { return storage_; }

private:
    std::string image_;
    fstorage* storage_;
};

// The delivery library's end of the configuration datagrams: a UDP socket on 127.0.0.1.
class DatagramSink {
public:
    DatagramSink() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 in the zeroed address lets the system choose a free port, and getsockname then
        // reads back which one.
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~DatagramSink() { close(fd_); }
    uint16_t port() const { return port_; }
    // The next datagram, or "<none>" when none came within a second.
    std::string Next() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1) return "<none>";
        // A datagram longer than 512 bytes would be cut to that size by recv.
        char buffer[512];
        const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
        return n < 0 ? "<error>" : std::string(buffer, static_cast<size_t>(n));
    }
    // Looks without waiting and leaves a waiting datagram in place for Next.
    bool Empty() {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }

private:
    int fd_;
    uint16_t port_ = 0;
};

// Hands out the bases the test sets and sends to the test's port instead of the delivery
// library's.
class TestProxy : public lantrel::IUpdaterProxy {
public:
    explicit TestProxy(uint16_t port) : port_(port) {}
    int GetNewOnlineDb(lantrel::OnlineDb* positive_out, lantrel::OnlineDb* negative_out) override {
        ++asks;
        // Read before the answers overwrite them: on entry the two structures carry the stamps of
        // the caller.
        asked_stamps = {positive_out->timestamp, negative_out->timestamp};
        *positive_out = positive;
        *negative_out = negative;
        // The bases are filled in even when the result is a failure.
        return result;
    }
    int RegisterOfflineDb(uint64_t timestamp) override {
        offline = timestamp;
        return 0;
    }
    // Opens a socket for each send; success means the whole buffer left as one datagram, so one
    // send matches one Next.
    int SendBytes(const void* data, uint64_t size) override {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        const ssize_t n = sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        close(fd);
        return n == static_cast<ssize_t>(size) ? 0 : 1;
    }
    int Init(const char*) override { return 0; }
    uint64_t GetOfflineDbTimestamp() override { return offline; }
    int SendData(const lantrel::sys_api::ByteBuffer& buffer) override { return SendBytes(buffer.data, buffer.size); }

    lantrel::OnlineDb positive{nullptr, 0};
    lantrel::OnlineDb negative{nullptr, 0};
    int result = 0;
    int asks = 0;
    uint64_t offline = 0;
    std::pair<uint64_t, uint64_t> asked_stamps{0, 0};

private:
    uint16_t port_;
};

}  // namespace mediatest
