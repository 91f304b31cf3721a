#pragma once

// The one piece of shared mutable state of an HTTP client factory with settings: the proxy
// settings and the proxy-required handler that every client of the factory reads.

#include <pthread.h>

#include <atomic>

#include "netweave/http_client_callbacks.h"
#include "netweave/http_client_records.h"
#include "oxa/rtl/module_lock.h"
#include "oxa/rtl/object.h"

namespace netweave {

class FactorySettingsHolder final : public oxa::IObject, private oxa::detail::ObjectModuleAutoLock {
public:
    using LockInitFunction = int (*)(pthread_rwlock_t*, const pthread_rwlockattr_t*);

    // Throws oxa::CheckResultFailedException when the lock cannot be made; `init` is a test seam.
    explicit FactorySettingsHolder(LockInitFunction init = pthread_rwlock_init);
    ~FactorySettingsHolder();
    FactorySettingsHolder(const FactorySettingsHolder&) = delete;
    FactorySettingsHolder& operator=(const FactorySettingsHolder&) = delete;

    uint32_t AddRef() override;
    uint32_t Release() override;
    oxa::result_t QueryInterface(oxa::iid_t id, void** out) override;

    // The writes take the write lock; a lock failure throws oxa::CheckResultFailedException.
    void SetProxySettings(const HttpProxySettings& settings);
    void SetProxyRequiredHandler(IProxyRequiredHandler* handler);

    // The reads take the read lock: a copy of the settings (its own clone of the authorisation),
    // a new reference on the handler.
    void GetProxySettings(HttpProxySettings& out);
    oxa::RefPtr<IProxyRequiredHandler> GetProxyRequiredHandler();

private:
    void Lock(bool exclusive);
    void Unlock();

    std::atomic<int32_t> references_{0};
    HttpProxySettings settings_;
    IProxyRequiredHandler* handler_ = nullptr;
    pthread_rwlock_t lock_;
    bool lock_initialized_ = false;
};

}  // namespace netweave
