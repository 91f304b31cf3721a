#include <atomic>
#include <cstdlib>

#include "testing/netweave/host.h"

namespace vextest::netweave {

namespace {

class FakeToken final : public ::netweave::IImpersonationToken {
public:
    FakeToken(FakeTokenProvider& provider, const char* name) : provider_(provider), name_(name) { ++provider_.live; }
    uint32_t AddRef() override { return static_cast<uint32_t>(++references_); }
    uint32_t Release() override {
        const int now = --references_;
        if (now == 0) {
            --provider_.live;
            delete this;
        }
        return static_cast<uint32_t>(now);
    }
    ::oxa::result_t QueryInterface(::oxa::iid_t id, void** out) override {
        *out = id == 0 ? this : nullptr;
        if (id != 0) return ::oxa::result::InterfaceNotSupported;
        AddRef();
        return 0;
    }
    ::oxa::result_t Impersonate() override {
        provider_.taken.push_back(name_);
        return provider_.token_result;
    }

private:
    FakeTokenProvider& provider_;
    const char* name_;
    std::atomic<int> references_{1};
};

::oxa::result_t HandOut(FakeTokenProvider& provider, ::oxa::result_t result, const char* name,
                        ::netweave::IImpersonationToken** token) {
    if (::oxa::Failed(result)) {
        *token = nullptr;
        return result;
    }
    *token = new FakeToken(provider, name);
    return 0;
}

}  // namespace

::oxa::result_t FakeUserImpersonator::Impersonate() {
    ++impersonations;
    return impersonate_result;
}

::oxa::result_t FakeUserImpersonator::Revert() {
    ++reverts;
    return revert_result;
}

::oxa::result_t FakeTokenProvider::CreateUserToken(::netweave::IImpersonationToken** token) {
    return HandOut(*this, user_token_result, "user", token);
}

::oxa::result_t FakeTokenProvider::CreateRevertToSelfToken(::netweave::IImpersonationToken** token) {
    return HandOut(*this, revert_token_result, "self", token);
}

}  // namespace vextest::netweave

namespace vextest::netweave {

void* WatchingAllocator::Allocate(size_t size) { return std::malloc(size ? size : 1); }

void* WatchingAllocator::Reallocate(void* block, size_t size) { return std::realloc(block, size ? size : 1); }

void WatchingAllocator::Free(void* block) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = watched_.begin(); it != watched_.end(); ++it) {
            if (it->first == block) {
                freed_.emplace_back(static_cast<const char16_t*>(block), it->second);
                watched_.erase(it);
                break;
            }
        }
    }
    std::free(block);
}

void WatchingAllocator::Watch(const void* block, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    watched_.emplace_back(block, length);
}

std::vector<std::u16string> WatchingAllocator::freed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return freed_;
}

size_t WatchingAllocator::watched() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return watched_.size();
}

::oxa::result_t FakeHostProxyProvider::QueryInterface(::oxa::iid_t id, void** out) {
    if (id == 0 || id == ::ps::IProxySettingsProvider::iid) {
        *out = static_cast<::ps::IProxySettingsProvider*>(this);
    } else if (with_sink_ && id == ::ps::IProxyUpdateSink::iid) {
        *out = static_cast<::ps::IProxyUpdateSink*>(this);
    } else {
        *out = nullptr;
        return ::oxa::result::InterfaceNotSupported;
    }
    AddRef();
    return 0;
}

void FakeHostProxyProvider::WatchPassword(const ::ps::ProxyServerEntry& entry) {
    if (watcher_ && !entry.password.is_inline() && entry.password.allocator() == watcher_)
        watcher_->Watch(entry.password.c_str(), entry.password.size());
}

::oxa::result_t FakeHostProxyProvider::ResolveProxy(const ::ps::ProxyRequestKey& target, uint32_t,
                                                    ::ps::ProxyServerEntryVector* proxies) {
    resolved.push_back({target.host.str(), target.port});
    if (::oxa::Failed(resolve_result)) return resolve_result;
    for (const auto& entry : entries) proxies->push_back(entry);
    return 0;
}

::oxa::result_t FakeHostProxyProvider::PromptProxyAuth(::ps::ProxyServerEntry* entry) {
    ++prompts;
    if (::oxa::Failed(prompt_result)) return prompt_result;
    entry->login = ::oxa::u16string_t(prompt_user.c_str(), prompt_user.size(), entry->login.allocator());
    entry->password =
        ::oxa::u16string_t(prompt_password.c_str(), prompt_password.size(), entry->password.allocator());
    WatchPassword(*entry);
    return 0;
}

::oxa::result_t FakeHostProxyProvider::ProxyUsed(const ::ps::ProxyRequestKey& target,
                                                 const ::ps::ProxyServerEntry& proxy) {
    used.push_back({target.host.str(), target.port});
    WatchPassword(proxy);
    return used_result;
}

::netweave::ProxyServerEntry Entry(const char16_t* address, uint16_t port, int32_t kind, const char16_t* user,
                                   const char16_t* password, int32_t type) {
    ::netweave::ProxyServerEntry entry;
    entry.address = ::oxa::u16string_t(address);
    entry.port = port;
    entry.authKind = kind;
    entry.userName = ::oxa::u16string_t(user);
    entry.password = ::oxa::u16string_t(password);
    entry.proxyType = type;
    return entry;
}

::ps::ProxyServerEntry HostEntry(const char16_t* address, uint16_t port, int32_t kind,
                                           const char16_t* user, const char16_t* password, int32_t type) {
    ::ps::ProxyServerEntry entry;
    entry.host = ::oxa::u16string_t(address);
    entry.port = port;
    entry.login = ::oxa::u16string_t(user);
    entry.password = ::oxa::u16string_t(password);
    entry.auth_kind = kind;
    entry.proxy_type = type;
    return entry;
}

}  // namespace vextest::netweave
