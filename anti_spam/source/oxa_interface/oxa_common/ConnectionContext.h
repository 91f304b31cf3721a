#pragma once

// A plain TCP connection over the host's transport services, handed to an engine library as four
// C-style operations on a context pointer. Read and Write share the context's lock for reading;
// Connect and Close change the connection under it for writing.

#include <pthread.h>

#include <cstdint>

#include "TransportInterfaces.h"
#include "oxa/rtl/object.h"

namespace vex_engine {

// What the caller passes to Connect as its context pointer.
struct ConnectionCallerRecord {
    ITransportProvider* provider;
    oxa::IAllocator* allocator;
};

class ConnectionContext {
public:
    enum : int { kOk = 0, kNullArgument = 1, kNoMemory = 3, kFailed = 33, kTimeout = 34, kCancelled = 35,
                 kNoLock = 255 };

    // The context is stored in `out` once it exists, also when the connection then fails; the
    // caller closes it either way.
    static int Connect(const ConnectionCallerRecord* record, ConnectionContext** out, uint32_t timeout,
                       const uint8_t address[4], uint32_t port) noexcept;
    static int Read(ConnectionContext* context, uint32_t timeout, void* buffer, uint32_t* size) noexcept;
    static int Write(ConnectionContext* context, const void* buffer, uint32_t size) noexcept;
    static int Close(ConnectionContext** slot) noexcept;

    virtual ~ConnectionContext();

private:
    explicit ConnectionContext(const ConnectionCallerRecord& record);
    ConnectionContext(const ConnectionContext&) = delete;
    ConnectionContext& operator=(const ConnectionContext&) = delete;

    oxa::result_t CreateLock();
    int Open(uint32_t timeout, const uint8_t address[4], uint32_t port);

    oxa::RefPtr<ITransportProvider> provider_;
    oxa::RefPtr<oxa::IAllocator> allocator_;
    oxa::RefPtr<ITransportConnection> connection_;
    oxa::RefPtr<IRawTransport> transport_;
    pthread_rwlock_t lock_{};
    uint8_t lock_created_ = 0;
};

}  // namespace vex_engine
