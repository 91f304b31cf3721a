/*
 * Stands in for the services a host supplies: an allocator that shows what freed blocks contained,
 * a name resolver, two proxy providers, a statistics sink and two DNS resolvers. Most calls record
 * their arguments first and then give a scripted answer, so a test can inspect even the calls that
 * were made to fail. The proxy providers share one script, which builds its passwords on a
 * separate allocator so that their freed memory can be examined. The allocator and the name
 * resolver lock their state; the proxy, statistics and DNS fakes do not.
 */
#include "testing/oxa/host_services.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

namespace vextest::oxa {

void* WipeObservingAllocator::Allocate(size_t size) {
    // A request for 0 bytes still gets a block of its own, because malloc(0) may return null. The
    // size recorded is the one asked for.
    void* block = malloc(size == 0 ? 1 : size);
    std::lock_guard lock(mutex_);
    sizes_[block] = size;
    return block;
}

void* WipeObservingAllocator::Reallocate(void* block, size_t size) {
    // Always moves to a new block and sends the old one through Free, so bytes left behind by a
    // growing string are captured as well.
    void* fresh = Allocate(size);
    if (block != nullptr) {
        size_t old = 0;
        {
            // The lock ends before Free is called, since Free takes the same mutex.
            std::lock_guard lock(mutex_);
            old = sizes_[block];
        }
        memcpy(fresh, block, old < size ? old : size);
        Free(block);
    }
    return fresh;
}

void WipeObservingAllocator::Free(void* block) {
    if (block == nullptr)
        return;
    std::lock_guard lock(mutex_);
    const size_t size = sizes_[block];
    sizes_.erase(block);
    // The content must be copied out before free, as this copy is what shows whether the owner
    // cleared the block. It is kept as 16-bit units: a 10-byte block gives 5, and an odd last byte
    // is dropped.
    freed_.push_back(std::u16string(static_cast<const char16_t*>(block), size / 2));
    free(block);
}

std::vector<std::u16string> WipeObservingAllocator::freed() const {
    std::lock_guard lock(mutex_);
    return freed_;
}

::oxa::result_t GetaddrinfoResolver::QueryInterface(::oxa::iid_t id, void** out) {
    // This second interface has its own base subobject, so the cast is needed to hand out the
    // right pointer. Other ids go to the base class.
    if (id == hostlookup::IResolverTimeoutReceiver::iid) {
        *out = static_cast<hostlookup::IResolverTimeoutReceiver*>(this);
        AddRef();
        return ::oxa::result::NoError;
    }
    return HostObject::QueryInterface(id, out);
}

::oxa::result_t GetaddrinfoResolver::Resolve(const ::oxa::u16string_t& hostName, const uint32_t* maxCount,
                                             ::oxa::vector_t<::oxa::string_t>* addresses) {
    std::vector<std::string> found;
    {
        std::lock_guard lock(mutex_);
        hosts_.emplace_back(hostName.data(), hostName.size());
        // Keeps whether a timeout had been set by the time of this call, so a test can check the
        // order of SetTimeout and Resolve.
        timeout_before_resolve_ = timeout_set_;
        // A null limit is recorded as 0xFFFFFFFF. The limit is only recorded and does not shorten
        // the answer.
        last_max_count_ = maxCount != nullptr ? *maxCount : 0xFFFFFFFF;
        if (code_ < 0)
            return code_;
        // Copied while locked, so that the system lookup below can run without holding the mutex.
        if (scripted_)
            found = answer_;
    }
    if (found.empty()) {
        std::string name;
        // Each UTF-16 unit is cut to one byte, which keeps ASCII host names intact.
        for (char16_t u : std::u16string(hostName.data(), hostName.size()))
            name.push_back(static_cast<char>(u));
        addrinfo hints{};
        // Asking for IPv4 only is what makes the sockaddr_in cast below valid. Fixing the socket
        // type keeps getaddrinfo from listing an address once per type.
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0)
            return static_cast<::oxa::result_t>(0x8000004b);
        for (addrinfo* p = list; p != nullptr; p = p->ai_next) {
            char text[INET_ADDRSTRLEN];
            const auto* in = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr)
                found.emplace_back(text);
        }
        freeaddrinfo(list);
    }
    for (const std::string& text : found)
        addresses->push_back(::oxa::string_t(text.c_str()));
    return 0;
}

::oxa::result_t GetaddrinfoResolver::SetTimeout(const uint32_t* timeout) {
    std::lock_guard lock(mutex_);
    // A null timeout leaves an earlier value, and the flag, as they were.
    if (timeout != nullptr) {
        timeout_ = *timeout;
        timeout_set_ = true;
    }
    return 0;
}

void GetaddrinfoResolver::Answer(std::vector<std::string> addresses) {
    std::lock_guard lock(mutex_);
    scripted_ = true;
    answer_ = std::move(addresses);
}

std::vector<std::u16string> GetaddrinfoResolver::hosts() const {
    std::lock_guard lock(mutex_);
    return hosts_;
}

::oxa::result_t ProxyScript::Fill(netweave::ProxyServerEntryVector* list) {
    // Moved, so that the only copy of each password is the one the caller wipes.
    list->reserve(list->size() + proxies_.size());
    for (const ScriptedProxy& p : proxies_) {
        netweave::ProxyServerEntry entry;
        entry.address = ::oxa::u16string_t(p.host.data(), p.host.size());
        entry.port = p.port;
        entry.authKind = p.authKind;
        entry.userName = ::oxa::u16string_t(p.user.data(), p.user.size());
        // Only the password is given this allocator; host and user name use the default one, so
        // they do not mix with the passwords in its record.
        entry.password = ::oxa::u16string_t(p.password.data(), p.password.size(), &passwords_);
        entry.proxyType = 1;
        list->push_back(std::move(entry));
    }
    // The entries are added before the code is returned, so a failing script still leaves them in
    // the caller's list.
    return code_;
}

::oxa::result_t ProxyScript::Fill(ps::ProxyServerEntryVector* list) {
    // Room for all entries is made first, so that no push regrows the list and relocates entries
    // that already hold a password.
    list->reserve(list->size() + proxies_.size());
    for (const ScriptedProxy& p : proxies_) {
        ps::ProxyServerEntry entry;
        entry.host = ::oxa::u16string_t(p.host.data(), p.host.size());
        entry.port = p.port;
        entry.login = ::oxa::u16string_t(p.user.data(), p.user.size());
        entry.password = ::oxa::u16string_t(p.password.data(), p.password.size(), &passwords_);
        entry.auth_kind = p.authKind;
        entry.proxy_type = 1;
        list->push_back(std::move(entry));
    }
    return code_;
}

::oxa::result_t ScriptedNetweaveProvider::GetProxy(const ::oxa::u16string_t& given, uint32_t typeMask,
                                                   uint32_t givenTimeout, netweave::ProxyServerEntryVector* proxies) {
    ++calls;
    url.assign(given.data(), given.size());
    type_mask = typeMask;
    timeout = givenTimeout;
    return Fill(proxies);
}

::oxa::result_t ScriptedPsProvider::ResolveProxy(const ps::ProxyRequestKey& target, uint32_t typeMask,
                                                 ps::ProxyServerEntryVector* proxies) {
    ++calls;
    host.assign(target.host.data(), target.host.size());
    port = target.port;
    type_mask = typeMask;
    return Fill(proxies);
}

::oxa::result_t ScriptedStatisticsService::Send(const ::oxa::vector_t<uint8_t>& data) {
    sent.emplace_back(data.data(), data.data() + data.size());
    return code;
}

int32_t RecordingDnsResolver::Resolve(HostDnsRequest* requests, uint32_t count, uint32_t) {
    counts.push_back(count);
    // Copied before the answers are written over the requests, so received holds what the caller
    // sent.
    for (uint32_t i = 0; i < count; ++i)
        received.push_back(requests[i]);
    // fail_call counts from 1, and 0 means no failure. With 2, the first call is answered, the
    // second returns -1 with its requests untouched, and the third is answered again.
    if (fail_call != 0 && counts.size() == fail_call)
        return -1;
    for (uint32_t i = 0; i < count; ++i) {
        requests[i].status = 7;
        requests[i].value = 0x11223344;
        if (answer_address) {
            // The last byte is the number of the call, so answers from different batches can be
            // told apart: every request in the third call gets 3. It wraps after 255.
            const uint8_t address[4] = {10, 0, 0, static_cast<uint8_t>(counts.size())};
            memcpy(requests[i].address, address, 4);
            requests[i].mask = 24;
        }
    }
    return 0;
}

int32_t RecordingBatchDnsResolver::Resolve(HostDnsRequestEx* requests, uint32_t count, uint32_t) {
    counts.push_back(count);
    for (uint32_t i = 0; i < count; ++i)
        received.push_back(requests[i]);
    if (fail)
        return -1;
    for (uint32_t i = 0; i < count; ++i) {
        requests[i].status = 7;
        requests[i].value = 0x55667788;
        // Only the last byte of the address is changed, at index 3 for IPv4 and 15 for IPv6; the
        // other bytes stay as the caller sent them. A request of another family gets just the
        // status and value.
        if (requests[i].family == kHostDnsIPv4)
            requests[i].address[3] = 99;
        if (requests[i].family == kHostDnsIPv6)
            requests[i].address[15] = 99;
    }
    return 0;
}

}  // namespace vextest::oxa
