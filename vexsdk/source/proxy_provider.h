#pragma once

// The engine's proxy configuration and the provider through which network modules find it: the
// configured proxy, the same credentials again when the proxy refuses them, and proxy failures
// turned into events for the caller.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "oxa/rtl/module_lock.h"
#include "oxa/rtl/object.h"
#include "oxa/rtl/string.h"
#include "oxa/rtl/vector.h"
#include "ps/IProxySettingsProvider.h"

namespace vexsdk {

class Engine;

// Each byte becomes one UTF-16 unit: no UTF-8 decoding, so only ASCII converts faithfully. Lack of
// memory throws oxa::SystemException 0x80000041 naming the text (cut to 100 bytes).
oxa::u16string_t WidenBytes(const char* text);

// Written by VEX_SetProxySettings, read by the provider on the network modules' threads: every
// access holds the mutex, so a reader never meets a half-replaced or freed text.
// The entry wipes its password when the settings go with the engine.
class ProxySettings {
public:
    // Host, port, login and password are replaced first; an auth type other than 0, 1 and 2 then
    // throws std::bad_cast, leaving the auth kind and the configured flag as they were.
    void Set(const char* host, uint16_t port, const char* login, const char* password, int32_t auth_type);

    // False (and nothing copied) while not configured.
    bool CopyIfConfigured(ps::ProxyServerEntry& out) const;
    // Copies whether configured or not.
    void CopyTo(ps::ProxyServerEntry& out) const;

private:
    mutable std::mutex mutex_;
    ps::ProxyServerEntry entry_;
    bool configured_ = false;
};

using IProxyConnectStore = ps::IProxyConnectStore;

inline constexpr oxa::clsid_t kProxyProviderClassId = 0xb616f471;

// Refers to its engine by plain pointer: it must not be called after the engine is gone.
class EngineProxyProvider : public ps::IProxySettingsProvider, public IProxyConnectStore {
public:
    // Throws oxa::GetInterfaceException when the locator has no allocator or tracer.
    explicit EngineProxyProvider(Engine& engine);

    uint32_t AddRef() override;
    uint32_t Release() override;
    oxa::result_t QueryInterface(oxa::iid_t id, void** out) override;
    oxa::result_t ResolveProxy(const ps::ProxyRequestKey& target, uint32_t mask,
                               ps::ProxyServerEntryVector* list) override;
    oxa::result_t PromptProxyAuth(ps::ProxyServerEntry* entry) override;

    virtual ~EngineProxyProvider();
    virtual oxa::result_t InternalQueryInterface(oxa::iid_t id, void** out);
    oxa::result_t StoreFailedConnect() override;

private:
    oxa::detail::ObjectModuleAutoLock live_;
    oxa::RefPtr<oxa::IAllocator> allocator_;
    oxa::RefPtr<oxa::ITracer> tracer_;
    oxa::RefPtr<oxa::IServiceLocator> locator_;
    std::atomic<uint32_t> references_{0};
    Engine* engine_;
};

}  // namespace vexsdk
