#include <atomic>
#include <cstdlib>

#include "testing/netweave/host.h"

namespace vextest::netweave {

namespace {

// Starts with one reference, which belongs to whoever receives the new token, and destroys itself
// when the last one goes. The provider is held by reference and touched again on destruction, so
// it must outlive its tokens.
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
        // Returns the local copy because the member no longer exists once the object has deleted
        // itself.
        return static_cast<uint32_t>(now);
    }
    ::oxa::result_t QueryInterface(::oxa::iid_t id, void** out) override {
        *out = id == 0 ? this : nullptr;
        if (id != 0) return ::oxa::result::InterfaceNotSupported;
        AddRef();
        return 0;
    }
    ::oxa::result_t Impersonate() override {
        // Logged before the scripted result is returned, so failed attempts appear in the list
        // too.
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
    // A failure creates no token, so the live count stays unchanged and the caller gets null.
    if (::oxa::Failed(result)) {
        *token = nullptr;
        return result;
    }
    *token = new FakeToken(provider, name);
    // A scripted code that is nonzero but not a failure still yields a token, and the caller sees
    // 0.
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

// malloc(0) may return null, which a caller would take for exhaustion; asking for one byte avoids
// that.
void* WatchingAllocator::Allocate(size_t size) { return std::malloc(size ? size : 1); }

void* WatchingAllocator::Reallocate(void* block, size_t size) { return std::realloc(block, size ? size : 1); }

void WatchingAllocator::Free(void* block) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The text must be copied while the block is still allocated. Dropping the entry matters
        // as well: the heap can hand the same address out again, and a stale entry would then
        // record an unrelated block. The loop has to stop after the erase because the iterator is
        // no longer valid.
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

// The length counts char16_t units, not bytes: with 5, Free reads 10 bytes from the block. The
// block must still be at least that large when it is freed.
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
    // An inline password has no heap block of its own, and one from another allocator would never
    // reach this watcher's Free, so both are passed over.
    if (watcher_ && !entry.password.is_inline() && entry.password.allocator() == watcher_)
        watcher_->Watch(entry.password.c_str(), entry.password.size());
}

::oxa::result_t FakeHostProxyProvider::ResolveProxy(const ::ps::ProxyRequestKey& target, uint32_t,
                                                    ::ps::ProxyServerEntryVector* proxies) {
    resolved.push_back({target.host.str(), target.port});
    if (::oxa::Failed(resolve_result)) return resolve_result;
    // Entries are appended; whatever the caller's list already held stays in front.
    for (const auto& entry : entries) proxies->push_back(entry);
    return 0;
}

::oxa::result_t FakeHostProxyProvider::PromptProxyAuth(::ps::ProxyServerEntry* entry) {
    ++prompts;
    if (::oxa::Failed(prompt_result)) return prompt_result;
    // Both texts are built with the allocator the field already uses, since WatchPassword compares
    // the password's allocator with the watcher.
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

namespace vextest::netweave {

::oxa::vector_t<::oxa::string_t> Addresses(std::initializer_list<const char*> texts) {
    ::oxa::vector_t<::oxa::string_t> list;
    for (const char* text : texts) list.push_back(::oxa::string_t(text));
    return list;
}

std::vector<std::string> Texts(const ::oxa::vector_t<::oxa::string_t>& list) {
    std::vector<std::string> out;
    for (const auto& text : list) out.push_back(text.str());
    return out;
}

::oxa::result_t TestFactoryRegistry::RegisterFactory(::oxa::clsid_t clsid, ::oxa::IObjectFactory* factory) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Registering a class id again replaces its earlier factory.
    factories_[clsid] = factory;
    return 0;
}

::oxa::result_t TestFactoryRegistry::UnregisterFactory(::oxa::clsid_t clsid) {
    std::lock_guard<std::mutex> lock(mutex_);
    return factories_.erase(clsid) != 0 ? 0 : ::oxa::result::False;
}

::oxa::result_t TestFactoryRegistry::GetFactory(::oxa::clsid_t clsid, ::oxa::IObjectFactory** out) {
    // The lock is held until the caller's reference has been added, so an unregistration on
    // another thread cannot come between lookup and AddRef.
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = factories_.find(clsid);
    *out = it == factories_.end() ? nullptr : it->second;
    if (!*out) return ::oxa::result::NotFound;
    (*out)->AddRef();
    return 0;
}

::oxa::result_t FakeForwardResolver::QueryInterface(::oxa::iid_t id, void** out) {
    *out = nullptr;
    if (id == 0 || id == ::hostlookup::IForwardResolver::iid) {
        *out = static_cast<::hostlookup::IForwardResolver*>(this);
    } else if (id == ::hostlookup::IResolverTimeout::iid || id == ::hostlookup::IResolverTimeoutReceiver::iid) {
        // The scripted code refuses both time-out interfaces together, with the output already
        // null and no reference taken.
        if (timeout_query_result != 0) return timeout_query_result;
        *out = id == ::hostlookup::IResolverTimeout::iid
                   ? static_cast<void*>(static_cast<::hostlookup::IResolverTimeout*>(this))
                   : static_cast<void*>(static_cast<::hostlookup::IResolverTimeoutReceiver*>(this));
    } else {
        return ::oxa::result::InterfaceNotSupported;
    }
    AddRef();
    return 0;
}

::oxa::result_t FakeForwardResolver::Resolve(const ::oxa::u16string_t&, const uint32_t* maxCount,
                                             ::oxa::vector_t<::oxa::string_t>* out) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++calls_;
    // Wakes WaitForCalls before this call may block, so a test can tell that a call has arrived
    // while it is still held.
    changed_.notify_all();
    // Waiting releases the mutex, which lets Unblock and calls() run meanwhile.
    changed_.wait(lock, [this] { return !blocked_; });
    if (result < 0) return result;
    // The limit applies to the whole list, including entries present beforehand, and cuts from the
    // end: three addresses added to an empty list with a limit of 2 leave the first two. A null or
    // zero limit keeps everything.
    for (const auto& address : addresses) out->push_back(::oxa::string_t(address.c_str()));
    while (maxCount && *maxCount && out->size() > *maxCount) out->pop_back();
    return result;
}

::oxa::result_t FakeForwardResolver::SetTimeout(const uint32_t* timeout) {
    // Null keeps the time-out set earlier.
    if (timeout) timeout_.store(*timeout);
    return 0;
}

::oxa::result_t FakeForwardResolver::GetTimeout(uint32_t* timeout) {
    if (!timeout) return ::oxa::result::InvalidArgument;
    *timeout = timeout_.load();
    return 0;
}

void FakeForwardResolver::Block() {
    std::lock_guard<std::mutex> lock(mutex_);
    blocked_ = true;
}

void FakeForwardResolver::Unblock() {
    std::lock_guard<std::mutex> lock(mutex_);
    blocked_ = false;
    // Held resolves and WaitForCalls share this condition variable, so waking a single thread
    // could pick one whose condition is still false.
    changed_.notify_all();
}

// Compares with the running total, not with calls from now on, and returns at once if n has
// already been reached.
void FakeForwardResolver::WaitForCalls(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return calls_ >= n; });
}

int FakeForwardResolver::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

}  // namespace vextest::netweave
