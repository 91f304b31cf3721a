#pragma once

#include <sys/socket.h>

#include <atomic>

#include "sys_api/sys_api.h"

struct VEXAllocator;

namespace lantrel::sys_api {

template <typename Interface, typename Descriptor, int kType>
class CommonSock : public Interface {
protected:
    explicit CommonSock(const VEXAllocator* allocator) : allocator_(allocator) {}

    // Atomic only so that Close on one thread and a wait on another do not race; no lock.
    std::atomic<Descriptor> fd_{-1};
    std::atomic<bool> closed_{true};
    const VEXAllocator* allocator_;
    uint16_t port_ = 0;
    std::atomic<int> pipe_read_{-1};
    std::atomic<int> pipe_write_{-1};
};

// A datagram socket with a stop pipe, so that Close from another thread ends a wait at once.
template <typename Interface, int kType>
class SystemSpecificSocket : public CommonSock<Interface, int, kType> {
public:
    explicit SystemSpecificSocket(const VEXAllocator* allocator);
    ~SystemSpecificSocket() override;

    int Bind(uint16_t port, uint32_t address) override;
    int SendTo(const ByteBuffer& buffer, uint32_t address, uint16_t port) override;
    int RecvFrom(uint32_t timeout_ms, ByteBuffer& buffer, uint32_t* address, uint16_t* port) override;
    void Close() override;
    int ReportError(const char* text) override;
    int WaitReadable(uint32_t timeout_ms) override;

    // The pipe descriptors, for closing them after Close.
    void ClosePipe();
};

using UdpSocket = SystemSpecificSocket<IUdpSocket, SOCK_DGRAM>;

}  // namespace lantrel::sys_api
