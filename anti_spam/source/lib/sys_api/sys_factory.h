#pragma once

#include <sys/time.h>

#include "sys_api/sys_api.h"

struct VEXAllocator;

namespace lantrel::sys_api {

class CommonSysFactoryImpl : public ISysFactory {
public:
    explicit CommonSysFactoryImpl(const VEXAllocator* allocator) : allocator_(allocator) {}

protected:
    const VEXAllocator* allocator_;
};

// The POSIX factory. The real-time library derives its own from it and replaces only the host
// and proxy resolvers.
class SysFactoryImpl : public CommonSysFactoryImpl {
public:
    explicit SysFactoryImpl(const VEXAllocator* allocator);

    void CreateResolver(IResolver*& out) override;
    void CreateHostResolver(IHostResolver*& out) override;
    void CreateProxyResolver(IProxyResolver*& out) override;
    void CreateUdpSocket(IUdpSocket*& out) override;
    void CreateMeasure(IMeasure*& out) override;
    void CreateShmemRegion(const char* base_directory, IShmemRegion*& out) override;
    void CreateLock(ILock*& out) override;
    void CreateEvent(IEvent*& out) override;
    int CreateSemaphore(const char* key_file, IInterprocessLock*& out) override;
    void CreateSleep(ISleep*& out) override;
    void DestroyResolver(IResolver*& object) override;
    void DestroyHostResolver(IHostResolver*& object) override;
    void DestroyProxyResolver(IProxyResolver*& object) override;
    void DestroyUdpSocket(IUdpSocket*& object) override;
    void DestroyMeasure(IMeasure*& object) override;
    void DestroyShmemRegion(IShmemRegion*& object) override;
    void DestroyLock(ILock*& object) override;
    void DestroyEvent(IEvent*& object) override;
    void DestroySemaphore(IInterprocessLock*& object) override;
    void DestroySleep(ISleep*& object) override;
};

// Allocates and constructs a SysFactoryImpl; callers hold it in a shared pointer whose deleter
// is DestroyAndFreeObjects with n = 1. Throws VEXErrorException(3) when out of memory.
ISysFactory* CreateSysFactory(const VEXAllocator* allocator);

class ResolverImpl : public IResolver {
public:
    explicit ResolverImpl(const VEXAllocator* allocator) : allocator_(allocator) {}
    int ResolveName2Ip(const char* name, uint32_t* address, uint32_t timeout_ms) override;

private:
    const VEXAllocator* allocator_;
};

// Placeholders that answer nothing; a derived factory replaces them.
class HostResolver : public IHostResolver {
public:
    int Resolve(const char* host, uint32_t timeout_ms, IHostConsumer* consumer) override;
};

class ProxyResolver : public IProxyResolver {
public:
    int Resolve(const char* endpoint, uint32_t timeout_ms, IProxyConsumer* consumer) override;
};

class MeasureImpl : public IMeasure {
public:
    int Start() override;
    uint32_t ElapsedMs() override;

private:
    int64_t start_seconds_ = 0;
    int64_t start_microseconds_ = 0;
};

// Four dotted decimal numbers, the first the most significant byte, OR-ed into `address`. A '.'
// after the fourth number ends the parse. 0 or 1.
int ParseDottedIPv4(const char* text, const char* end, uint32_t* address);

}  // namespace lantrel::sys_api
