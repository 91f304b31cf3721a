/*
 * Creates and destroys the system objects behind the interfaces, and contains the simple ones
 * itself: name resolution, the two resolvers that report nothing, and time measurement. Objects
 * come from the factory's allocator and must go back through the matching Destroy method, which
 * uses the same allocator. Creating a semaphore also makes sure that its key file exists.
 */
#include "sys_api/sys_factory.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <utility>

#include "DIdavo/VexMemory.h"
#include "sys_api/engine.h"
#include "sys_api/log_line.h"
#include "sys_api/semaphore.h"
#include "sys_api/shmem_region.h"
#include "sys_api/sync.h"
#include "sys_api/udp_socket.h"

namespace lantrel::sys_api {

namespace {

// Clears the caller's pointer as it takes it, so no dangling pointer stays behind. The object is
// deleted through its interface, which relies on the virtual destructors there.
template <typename Interface>
void DestroyWith(const VEXAllocator* allocator, Interface*& object) {
    vex::Delete(allocator, std::exchange(object, nullptr));
}

}  // namespace

// Ignoring SIGPIPE applies to the whole process and replaces any handler set before; such a write
// then fails with EPIPE instead. If the setting fails, that is logged and the factory is still
// usable.
SysFactoryImpl::SysFactoryImpl(const VEXAllocator* allocator) : CommonSysFactoryImpl(allocator) {
    // A peer that goes away must not kill the process through a write.
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        LogFailure(allocator_, "signal", errno);
    }
}

// The first allocator provides the memory for the factory, the second is handed to its constructor
// for the objects it will create.
ISysFactory* CreateSysFactory(const VEXAllocator* allocator) {
    return vex::NewOrThrow<SysFactoryImpl>(allocator, allocator);
}

void SysFactoryImpl::CreateResolver(IResolver*& out) {
    out = vex::NewOrThrow<ResolverImpl>(allocator_, allocator_);
}

void SysFactoryImpl::CreateHostResolver(IHostResolver*& out) {
    out = vex::NewOrThrow<HostResolver>(allocator_);
}

void SysFactoryImpl::CreateProxyResolver(IProxyResolver*& out) {
    out = vex::NewOrThrow<ProxyResolver>(allocator_);
}

void SysFactoryImpl::CreateUdpSocket(IUdpSocket*& out) {
    out = vex::NewOrThrow<UdpSocket>(allocator_, allocator_);
}

void SysFactoryImpl::CreateMeasure(IMeasure*& out) {
    out = vex::NewOrThrow<MeasureImpl>(allocator_);
}

void SysFactoryImpl::CreateShmemRegion(const char* base_directory, IShmemRegion*& out) {
    out = vex::NewOrThrow<ShmemRegion>(allocator_, allocator_, base_directory);
}

void SysFactoryImpl::CreateLock(ILock*& out) {
    out = vex::NewOrThrow<LockImpl>(allocator_, allocator_);
}

void SysFactoryImpl::CreateEvent(IEvent*& out) {
    out = vex::NewOrThrow<EventImpl>(allocator_, allocator_);
}

// Returns 0 even when the key file can't be made; callers must look for a null out instead. The
// object comes back unconnected, so Create or Open has to follow.
int SysFactoryImpl::CreateSemaphore(const char* key_file, IInterprocessLock*& out) {
    // ftok needs an existing file, but its content is not used. Trying to read first leaves a
    // readable file as it is; only when that fails is the file created, empty and for this user
    // alone.
    int fd = ::open(key_file, O_RDONLY);
    if (fd < 0) {
        fd = ::open(key_file, O_CREAT | O_WRONLY | O_TRUNC, 0600);
        if (fd < 0) {
            int error = errno;
            LogLine line(allocator_, kLogError);
            line << "creat"
                 << " failed:";
            line.ErrorReport(error) << ",name=" << key_file;
            out = nullptr;
            return 0;
        }
    }
    ::close(fd);
    out = vex::NewOrThrow<SysvSemaphore>(allocator_, allocator_, key_file);
    return 0;
}

void SysFactoryImpl::CreateSleep(ISleep*& out) {
    out = vex::NewOrThrow<SleepImpl>(allocator_, allocator_);
}

void SysFactoryImpl::DestroyResolver(IResolver*& object) {
    DestroyWith(allocator_, object);
}
void SysFactoryImpl::DestroyHostResolver(IHostResolver*& object) {
    DestroyWith(allocator_, object);
}
void SysFactoryImpl::DestroyProxyResolver(IProxyResolver*& object) {
    DestroyWith(allocator_, object);
}
void SysFactoryImpl::DestroyUdpSocket(IUdpSocket*& object) {
    DestroyWith(allocator_, object);
}
void SysFactoryImpl::DestroyMeasure(IMeasure*& object) {
    DestroyWith(allocator_, object);
}
void SysFactoryImpl::DestroyShmemRegion(IShmemRegion*& object) {
    DestroyWith(allocator_, object);
}
void SysFactoryImpl::DestroyLock(ILock*& object) {
    DestroyWith(allocator_, object);
}
void SysFactoryImpl::DestroyEvent(IEvent*& object) {
    DestroyWith(allocator_, object);
}
void SysFactoryImpl::DestroySemaphore(IInterprocessLock*& object) {
    DestroyWith(allocator_, object);
}
void SysFactoryImpl::DestroySleep(ISleep*& object) {
    DestroyWith(allocator_, object);
}

int ParseDottedIPv4(const char* text, const char* end, uint32_t* address) {
    uint32_t value = 0;
    const char* p = text;
    for (int octet = 0; octet < 4; ++octet) {
        int digits = 0;
        uint32_t number = 0;
        while (p < end && *p >= '0' && *p <= '9') {
            // With at most three digits the number can't exceed 999, so it can't overflow before
            // the range check.
            if (++digits > 3) {
                return 1;
            }
            number = number * 10 + static_cast<uint32_t>(*p - '0');
            ++p;
        }
        if (digits == 0 || number > 255) {
            return 1;
        }
        value = (value << 8) | number;
        if (octet < 3) {
            if (p >= end || *p != '.') {
                return 1;
            }
            // Steps over the dot between octets. After the fourth one the text may end or go on
            // with a dot, so "1.2.3.4." is accepted too.
            ++p;
        } else if (p < end && *p != '.') {
            return 1;
        }
    }
    *address |= value;
    return 0;
}

// Tries the text as a dotted address first, which needs no lookup, and then asks the system
// resolver. The time-out is not used, so a lookup can block as long as the system lets it. After a
// failure *address is 0.
int ResolverImpl::ResolveName2Ip(const char* name, uint32_t* address, uint32_t /*timeout_ms*/) {
    *address = 0;
    const char* text = name != nullptr ? name : "";
    if (ParseDottedIPv4(text, text + std::strlen(text), address) == 0) {
        return 0;
    }
    // getaddrinfo, not gethostbyname: the engine resolves from several threads at once.
    addrinfo hints{};
    // Restricting the answers to IPv4 is what makes the cast to sockaddr_in below valid. Naming
    // one socket type avoids getting the same address once per type.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* answers = nullptr;
    if (text[0] != '\0' && ::getaddrinfo(text, nullptr, &hints, &answers) == 0 && answers != nullptr) {
        // Only the first answer is used. It arrives in network byte order and is converted to
        // match what ParseDottedIPv4 gives.
        const auto* first = reinterpret_cast<const sockaddr_in*>(answers->ai_addr);
        *address = ntohl(first->sin_addr.s_addr);
        ::freeaddrinfo(answers);
        return 0;
    }
    if (answers != nullptr) {
        ::freeaddrinfo(answers);
    }
    LogLine(allocator_, kLogError) << "ResolveName2Ip failed: name='" << text << "',result=" << 1;
    return 1;
}

// Succeeds without calling the consumer, so the caller must be ready for success with no address.
int HostResolver::Resolve(const char*, uint32_t, IHostConsumer*) {
    return 0;
}

// Reporting no proxy means a direct connection.
int ProxyResolver::Resolve(const char*, uint32_t, IProxyConsumer*) {
    return 0;
}

int MeasureImpl::Start() {
    timeval now{};
    int status = gettimeofday(&now, nullptr);
    start_seconds_ = now.tv_sec;
    start_microseconds_ = now.tv_usec;
    return status;
}

// Valid only after Start. Returns 0xFFFFFFFF when the clock can't be read, so callers should treat
// that value as an error and not as a duration.
uint32_t MeasureImpl::ElapsedMs() {
    timeval now{};
    if (gettimeofday(&now, nullptr) != 0) {
        return 0xFFFFFFFF;
    }
    // Signed arithmetic lets the microsecond part go negative. From 10 s 900000 us to 12 s 100000
    // us it is 2000000 - 800000 = 1200000 us, which gives 1200 ms; a remaining part of a
    // millisecond is dropped.
    int64_t elapsed_us = (static_cast<int64_t>(now.tv_sec) - start_seconds_) * 1000000 +
                         (static_cast<int64_t>(now.tv_usec) - start_microseconds_);
    return static_cast<uint32_t>(elapsed_us / 1000);
}

}  // namespace lantrel::sys_api
