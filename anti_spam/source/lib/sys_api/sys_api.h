#pragma once

// The system objects through which the real-time delivery code reaches the operating system.
// The slot order of every interface is binding: the real-time library derives its own factory
// from SysFactoryImpl and replaces single slots.
//
// Results: 0 success, 1 failure, 2 time-out or busy, 3 interrupted, unless an operation says otherwise.

#include <cstdint>

namespace lantrel::sys_api {

struct ByteBuffer {
    uint8_t* data;
    uint64_t size;
};

// One proxy that a proxy resolver reports. The texts are never null; an empty text means none.
// Authentication type: 0 any, 1 basic, 2 NTLM.
struct ProxyInfo {
    const char* host;
    uint16_t port;
    const char* user;
    const char* password;
    uint32_t auth_type;
};

// Receives the addresses a host resolver finds, one text each, in order; non-zero is a failure.
class IHostConsumer {
public:
    virtual ~IHostConsumer() = default;
    virtual int OnAddress(const char* address) = 0;
};

// Receives the proxies to try, in order; reporting none means a direct connection.
class IProxyConsumer {
public:
    virtual ~IProxyConsumer() = default;
    virtual int OnProxy(const ProxyInfo& proxy) = 0;
};

class IResolver {
public:
    // Host byte order; the time-out is for resolvers that can honour one.
    virtual int ResolveName2Ip(const char* name, uint32_t* address, uint32_t timeout_ms) = 0;
    virtual ~IResolver() = default;
};

class IHostResolver {
public:
    virtual ~IHostResolver() = default;
    virtual int Resolve(const char* host, uint32_t timeout_ms, IHostConsumer* consumer) = 0;
};

class IProxyResolver {
public:
    virtual ~IProxyResolver() = default;
    virtual int Resolve(const char* endpoint, uint32_t timeout_ms, IProxyConsumer* consumer) = 0;
};

class IMeasure {
public:
    virtual ~IMeasure() = default;
    virtual int Start() = 0;
    virtual uint32_t ElapsedMs() = 0;
};

class IUdpSocket {
public:
    virtual ~IUdpSocket() = default;
    // Port in host order, address in network order.
    virtual int Bind(uint16_t port, uint32_t address) = 0;
    // Address and port in host order.
    virtual int SendTo(const ByteBuffer& buffer, uint32_t address, uint16_t port) = 0;
    // The buffer's size is its capacity on entry and the received length on return.
    virtual int RecvFrom(uint32_t timeout_ms, ByteBuffer& buffer, uint32_t* address, uint16_t* port) = 0;
    virtual void Close() = 0;
    virtual int ReportError(const char* text) = 0;
    virtual int WaitReadable(uint32_t timeout_ms) = 0;
};

class ILock {
public:
    virtual ~ILock() = default;
    virtual int Lock() = 0;
    virtual int TryLock() = 0;
    virtual int Unlock() = 0;
    virtual int Interrupt() = 0;
};

class IInterprocessLock : public ILock {
public:
    virtual int Create() = 0;
    virtual int Open() = 0;
    virtual int SetOwner() = 0;
    virtual int RemoveStale() = 0;
    virtual int OpenExisting() = 0;
    virtual int CreateNew() = 0;
    virtual int Control(int id, int operation, int* value) = 0;
};

class IShmemRegion {
public:
    virtual ~IShmemRegion() = default;
    virtual int Create(const char* name, uint64_t size) = 0;
    virtual int Open(const char* name) = 0;
    virtual int OpenReadOnly(const char* name) = 0;
    virtual int SetOwner() = 0;
    virtual int Write(uint64_t offset, const ByteBuffer& buffer) = 0;
    // A view into the mapping, not a copy.
    virtual int Read(uint64_t offset, ByteBuffer& out) = 0;
    virtual int Close() = 0;
};

class IEvent {
public:
    virtual ~IEvent() = default;
    virtual int Wait(uint32_t timeout_ms) = 0;
    virtual int Interrupt() = 0;
    virtual int Set() = 0;
};

class ISleep {
public:
    virtual ~ISleep() = default;
    virtual int Sleep(uint32_t timeout_ms) = 0;
    virtual int Interrupt() = 0;
};

class ISysFactory {
public:
    virtual ~ISysFactory() = default;
    virtual void CreateResolver(IResolver*& out) = 0;
    virtual void CreateHostResolver(IHostResolver*& out) = 0;
    virtual void CreateProxyResolver(IProxyResolver*& out) = 0;
    virtual void CreateUdpSocket(IUdpSocket*& out) = 0;
    virtual void CreateMeasure(IMeasure*& out) = 0;
    virtual void CreateShmemRegion(const char* base_directory, IShmemRegion*& out) = 0;
    virtual void CreateLock(ILock*& out) = 0;
    virtual void CreateEvent(IEvent*& out) = 0;
    virtual int CreateSemaphore(const char* key_file, IInterprocessLock*& out) = 0;
    virtual void CreateSleep(ISleep*& out) = 0;
    virtual void DestroyResolver(IResolver*& object) = 0;
    virtual void DestroyHostResolver(IHostResolver*& object) = 0;
    virtual void DestroyProxyResolver(IProxyResolver*& object) = 0;
    virtual void DestroyUdpSocket(IUdpSocket*& object) = 0;
    virtual void DestroyMeasure(IMeasure*& object) = 0;
    virtual void DestroyShmemRegion(IShmemRegion*& object) = 0;
    virtual void DestroyLock(ILock*& object) = 0;
    virtual void DestroyEvent(IEvent*& object) = 0;
    virtual void DestroySemaphore(IInterprocessLock*& object) = 0;
    virtual void DestroySleep(ISleep*& object) = 0;
};

}  // namespace lantrel::sys_api
