#pragma once

// Doubles of the host's network services that the engine's host callbacks call: a forward
// resolver over getaddrinfo, both proxy providers, the cloud statistics service and the two DNS
// resolvers. Each records what it is given and answers from a script.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "HostCallbacks.h"
#include "cloud_client/IDwcStatisticsService.h"
#include "hostlookup/IForwardResolver.h"
#include "netweave/IProxySettingsProvider.h"
#include "ps/IProxySettingsProvider.h"
#include "testing/oxa/host_object.h"

namespace vextest::oxa {

// Keeps, for every block freed, the units it held at that moment: what the owner left there.
class WipeObservingAllocator : public HostObject<::oxa::IAllocator> {
public:
    void* Allocate(size_t size) override;
    void* Reallocate(void* block, size_t size) override;
    void Free(void* block) override;

    std::vector<std::u16string> freed() const;

private:
    mutable std::mutex mutex_;
    std::map<void*, size_t> sizes_;
    std::vector<std::u16string> freed_;
};

class GetaddrinfoResolver : public HostObject<hostlookup::IForwardResolver>,
                            public hostlookup::IResolverTimeoutReceiver {
public:
    uint32_t AddRef() override { return HostObject::AddRef(); }
    uint32_t Release() override { return HostObject::Release(); }
    ::oxa::result_t QueryInterface(::oxa::iid_t id, void** out) override;

    ::oxa::result_t Resolve(const ::oxa::u16string_t& hostName, const uint32_t* maxCount,
                            ::oxa::vector_t<::oxa::string_t>* addresses) override;
    ::oxa::result_t SetTimeout(const uint32_t* timeout) override;

    // Answers these texts instead of asking the system.
    void Answer(std::vector<std::string> addresses);
    void Fail(::oxa::result_t code) { code_ = code; }

    std::vector<std::u16string> hosts() const;
    uint32_t timeout() const { return timeout_; }
    bool timeout_before_resolve() const { return timeout_before_resolve_; }
    uint32_t last_max_count() const { return last_max_count_; }

private:
    mutable std::mutex mutex_;
    bool scripted_ = false;
    std::vector<std::string> answer_;
    ::oxa::result_t code_ = 0;
    std::vector<std::u16string> hosts_;
    uint32_t timeout_ = 0;
    bool timeout_set_ = false;
    bool timeout_before_resolve_ = false;
    uint32_t last_max_count_ = 0xFFFFFFFF;
};

// A proxy the providers hand out; the password's storage comes from the observing allocator.
struct ScriptedProxy {
    std::u16string host;
    uint16_t port = 0;
    int32_t authKind = 0;
    std::u16string user;
    std::u16string password;
};

class ProxyScript {
public:
    void Answer(std::vector<ScriptedProxy> proxies) { proxies_ = std::move(proxies); }
    void Fail(::oxa::result_t code) { code_ = code; }
    // The passwords' blocks as they were freed.
    std::vector<std::u16string> freed_passwords() const { return passwords_.freed(); }

protected:
    ::oxa::result_t Fill(netweave::ProxyServerEntryVector* list);
    ::oxa::result_t Fill(ps::ProxyServerEntryVector* list);

    std::vector<ScriptedProxy> proxies_;
    ::oxa::result_t code_ = 0;
    WipeObservingAllocator passwords_;
};

class ScriptedNetweaveProvider : public HostObject<netweave::IProxySettingsProvider>, public ProxyScript {
public:
    ::oxa::result_t GetProxy(const ::oxa::u16string_t& url, uint32_t typeMask, uint32_t timeout,
                             netweave::ProxyServerEntryVector* proxies) override;
    ::oxa::result_t UpdateProxy(const ::oxa::u16string_t&, const netweave::ProxyServerEntry&) override { return 0; }

    std::u16string url;
    uint32_t type_mask = 0;
    uint32_t timeout = 0;
    size_t calls = 0;
};

class ScriptedPsProvider : public HostObject<ps::IProxySettingsProvider>, public ProxyScript {
public:
    ::oxa::result_t ResolveProxy(const ps::ProxyRequestKey& target, uint32_t typeMask,
                                 ps::ProxyServerEntryVector* proxies) override;
    ::oxa::result_t PromptProxyAuth(ps::ProxyServerEntry*) override { return 0; }

    std::u16string host;
    uint16_t port = 0xFFFF;
    uint32_t type_mask = 0;
    size_t calls = 0;
};

class ScriptedStatisticsService : public HostObject<IDwcStatisticsService> {
public:
    bool IsSendingDisabled() override { return disabled; }
    ::oxa::result_t Send(const ::oxa::vector_t<uint8_t>& data) override;

    bool disabled = false;
    ::oxa::result_t code = 0;
    std::vector<std::vector<uint8_t>> sent;
};

// Answers every request with status 7, value 0x11223344 and the address 10.0.0.<index + 1>/24,
// and records each call's count and records.
class RecordingDnsResolver : public HostObject<IHostDnsResolver> {
public:
    int32_t Resolve(HostDnsRequest* requests, uint32_t count, uint32_t timeout) override;

    // The n-th call (1 = the first) fails with -1.
    uint32_t fail_call = 0;
    bool answer_address = true;
    std::vector<uint32_t> counts;
    std::vector<HostDnsRequest> received;
};

class RecordingBatchDnsResolver : public HostObject<IHostDnsBatchResolver> {
public:
    int32_t Resolve(HostDnsRequestEx* requests, uint32_t count, uint32_t timeout) override;

    bool fail = false;
    std::vector<uint32_t> counts;
    std::vector<HostDnsRequestEx> received;
};

}  // namespace vextest::oxa
