#pragma once

// The network module's test host and fakes of the host services it asks for.

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hostlookup/IForwardResolver.h"
#include "hostlookup/IResolverTimeout.h"
#include "host_thread_pools.h"
#include "netweave/IProxySettingsProvider.h"
#include "netweave/impersonation_services.h"
#include "ps/IProxySettingsProvider.h"
#include "oxa/rtl/factory_registry.h"
#include "testing/oxa/counting_allocator.h"
#include "testing/oxa/host_object.h"
#include "testing/oxa/recording_tracer.h"
#include "testing/oxa/test_locator.h"

namespace vextest::netweave {

struct Host {
    Host() {
        locator.Provide(::oxa::IAllocator::iid, &allocator);
        locator.Provide(::oxa::ITracer::iid, &tracer);
        locator.Provide(::host::IThreadPoolFactory::iid, ::qv_service::HostThreadPoolFactory());
    }
    ::vextest::oxa::CountingAllocator allocator;
    ::vextest::oxa::RecordingTracer tracer;
    ::vextest::oxa::TestServiceLocator locator;
};

// ---- Name resolution ----

// An address list of the texts, and the texts of a list.
::oxa::vector_t<::oxa::string_t> Addresses(std::initializer_list<const char*> texts);
std::vector<std::string> Texts(const ::oxa::vector_t<::oxa::string_t>& list);

// The host's factory registry: the factories the test registers, NotFound for any other class.
class TestFactoryRegistry : public ::vextest::oxa::HostObject<::oxa::IObjectFactoryRegistry> {
public:
    ::oxa::result_t RegisterFactory(::oxa::clsid_t clsid, ::oxa::IObjectFactory* factory) override;
    ::oxa::result_t UnregisterFactory(::oxa::clsid_t clsid) override;
    ::oxa::result_t GetFactory(::oxa::clsid_t clsid, ::oxa::IObjectFactory** out) override;

private:
    std::mutex mutex_;
    std::map<::oxa::clsid_t, ::oxa::IObjectFactory*> factories_;  // the test owns them
};

// An inner forward resolver that counts its calls, appends `addresses` or fails with `result`,
// and, while blocked, holds every call until Unblock. It answers both time-out interfaces (a
// caching resolver needs them) unless `timeout_query_result` says otherwise.
class FakeForwardResolver : public ::hostlookup::IForwardResolver,
                            public ::hostlookup::IResolverTimeout,
                            public ::hostlookup::IResolverTimeoutReceiver {
public:
    uint32_t AddRef() override { return static_cast<uint32_t>(++references_); }
    uint32_t Release() override { return static_cast<uint32_t>(--references_); }
    ::oxa::result_t QueryInterface(::oxa::iid_t id, void** out) override;
    ::oxa::result_t Resolve(const ::oxa::u16string_t& hostName, const uint32_t* maxCount,
                            ::oxa::vector_t<::oxa::string_t>* addresses) override;
    ::oxa::result_t SetTimeout(const uint32_t* timeout) override;
    ::oxa::result_t GetTimeout(uint32_t* timeout) override;

    void Block();
    void Unblock();
    // Returns once `n` calls have begun.
    void WaitForCalls(int n);

    int32_t references() const { return references_.load(); }
    int calls() const;
    uint32_t timeout() const { return timeout_.load(); }

    std::vector<std::string> addresses;
    ::oxa::result_t result = 0;
    ::oxa::result_t timeout_query_result = 0;

private:
    std::atomic<int32_t> references_{0};
    std::atomic<uint32_t> timeout_{0};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool blocked_ = false;
    int calls_ = 0;
};

// ---- Impersonation ----

// Counts its calls; each answers the code set for it.
class FakeUserImpersonator : public ::vextest::oxa::HostObject<::netweave::IUserImpersonator> {
public:
    ::oxa::result_t Impersonate() override;
    ::oxa::result_t Revert() override;

    ::oxa::result_t impersonate_result = 0;
    ::oxa::result_t revert_result = 0;
    int impersonations = 0;
    int reverts = 0;
};

// Tokens the provider hands out; `live` counts those not yet released.
class FakeTokenProvider : public ::vextest::oxa::HostObject<::netweave::ITokenProvider> {
public:
    ::oxa::result_t CreateUserToken(::netweave::IImpersonationToken** token) override;
    ::oxa::result_t Reserved1() override { return ::oxa::result::NotSupported; }
    ::oxa::result_t Reserved2() override { return ::oxa::result::NotSupported; }
    ::oxa::result_t CreateRevertToSelfToken(::netweave::IImpersonationToken** token) override;

    ::oxa::result_t user_token_result = 0;
    ::oxa::result_t revert_token_result = 0;
    ::oxa::result_t token_result = 0;  // what a token's Impersonate answers
    std::atomic<int> live{0};
    // Which token was taken on last: "user" or "self".
    std::vector<std::string> taken;
};

// ---- Proxy services ----

// A C-heap allocator that keeps what the blocks it was asked to watch held when they are freed.
class WatchingAllocator : public ::vextest::oxa::HostObject<::oxa::IAllocator> {
public:
    void* Allocate(size_t size) override;
    void* Reallocate(void* block, size_t size) override;
    void Free(void* block) override;

    // The UTF-16 text of `length` units at `block` is kept when the block is freed.
    void Watch(const void* block, size_t length);
    std::vector<std::u16string> freed() const;
    size_t watched() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<const void*, size_t>> watched_;
    std::vector<std::u16string> freed_;
};

// The host's proxy provider, with the update sink as a second view unless told otherwise.
class FakeHostProxyProvider : public ::ps::IProxySettingsProvider, public ::ps::IProxyUpdateSink {
public:
    struct Key {
        std::u16string host;
        uint16_t port;
        bool operator==(const Key&) const = default;
    };

    explicit FakeHostProxyProvider(bool with_sink = true, WatchingAllocator* watcher = nullptr)
        : with_sink_(with_sink), watcher_(watcher) {}

    uint32_t AddRef() override { return static_cast<uint32_t>(++references_); }
    uint32_t Release() override { return static_cast<uint32_t>(--references_); }
    ::oxa::result_t QueryInterface(::oxa::iid_t id, void** out) override;

    ::oxa::result_t ResolveProxy(const ::ps::ProxyRequestKey& target, uint32_t proxyType,
                                 ::ps::ProxyServerEntryVector* proxies) override;
    ::oxa::result_t PromptProxyAuth(::ps::ProxyServerEntry* entry) override;
    ::oxa::result_t ProxyUsed(const ::ps::ProxyRequestKey& target,
                              const ::ps::ProxyServerEntry& proxy) override;

    int32_t references() const { return references_.load(); }

    // What ResolveProxy appends, and the answers of the three calls.
    std::vector<::ps::ProxyServerEntry> entries;
    ::oxa::result_t resolve_result = 0;
    ::oxa::result_t prompt_result = 0;
    ::oxa::result_t used_result = 0;
    // What PromptProxyAuth writes into the entry.
    std::u16string prompt_user = u"user";
    std::u16string prompt_password = u"completed-password";

    std::vector<Key> resolved;  // keys of ResolveProxy
    std::vector<Key> used;      // keys of ProxyUsed
    int prompts = 0;
    int calls() const { return static_cast<int>(resolved.size() + used.size()) + prompts; }

private:
    void WatchPassword(const ::ps::ProxyServerEntry& entry);

    std::atomic<int32_t> references_{0};
    bool with_sink_;
    WatchingAllocator* watcher_;
};

// An entry of the module's form, and one of the host's.
::netweave::ProxyServerEntry Entry(const char16_t* address, uint16_t port, int32_t kind, const char16_t* user,
                                   const char16_t* password, int32_t type = 1);
::ps::ProxyServerEntry HostEntry(const char16_t* address, uint16_t port, int32_t kind,
                                           const char16_t* user, const char16_t* password, int32_t type = 1);

}  // namespace vextest::netweave
