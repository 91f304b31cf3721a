#pragma once

// The real-time bases of one engine session: the positive and the negative base that the delivery
// library publishes between regular updates, each with its content filter and image-signature
// base. A base built for another engine version is refused, and the delivery library is told the
// engine's version so that it can rebuild.

#include <cstdint>

#include "DIdavo/DynamicContext.h"
#include "DIdavo/VEXAllocator.h"
#include "IVHLibrary.h"
#include "ProviderProxy.h"
#include "fstorage.h"
#include "plugin/PluginInterface.h"
#include "BaseLayout.h"

class CFLibraryInterface;

// The rule chunk of a base.

struct LuaBuffer {
    const char* data = nullptr;
    uint64_t length = 0;
};

class LantrelSessionContext : public AbstractInterfaceImpl {
public:
    enum BaseKind : uint32_t { kPositive = 0, kNegative = 1 };

    class lantrel_base_t : public AbstractInterfaceImpl {
    public:
        // Throws VEXErrorException (28) when either library interface is missing.
        lantrel_base_t(dynamic_context_t* context, const VEXAllocator* allocator);
        ~lantrel_base_t() override;
        lantrel_base_t(const lantrel_base_t&) = delete;
        lantrel_base_t& operator=(const lantrel_base_t&) = delete;

        int Reload(const lantrel::OnlineDb& reference, const VEXAllocator* allocator, lantrel::IUpdaterProxy* proxy);
        int CheckVersions(fstorage* storage, const VEXAllocator* allocator, lantrel::IUpdaterProxy* proxy);
        int SetConfiguration(const VEXAllocator* allocator, lantrel::IUpdaterProxy* proxy);
        void Close();
        bool HasRules() const;

        void* filter = nullptr;
        IVHBase* ivh_base = nullptr;
        lantrel::OnlineDb reference{nullptr, 0};  // the storage belongs to the proxy
        CFLibraryInterface* cf_interface = nullptr;
        IVHLibraryInterface* ivh_interface = nullptr;
        bool inconsistent = false;
    };

    // Throws VEXErrorException (28) when the filtration or image-signature library is missing.
    LantrelSessionContext(dynamic_context_t* context, const VEXAllocator* allocator, lantrel::IUpdaterProxy* proxy);
    ~LantrelSessionContext() override;
    LantrelSessionContext(const LantrelSessionContext&) = delete;
    LantrelSessionContext& operator=(const LantrelSessionContext&) = delete;

    // 0, an engine error code, or 31 (no real-time base at all), 34, 35 from the proxy.
    int RefreshBases();
    bool HasLuaBuffer(uint32_t kind);
    int GetLuaBuffer(uint32_t kind, LuaBuffer* buffer);
    int GetOfflineDbTimestamp(uint64_t* timestamp);
    void GetBaseStamps(uint64_t* positive, uint64_t* negative) const;
    void* GetFilter(uint32_t kind) const { return kind != 0 ? negative_.filter : positive_.filter; }
    IVHBase* GetIvhBase(uint32_t kind) const { return kind != 0 ? negative_.ivh_base : positive_.ivh_base; }
    void SetProxy(lantrel::IUpdaterProxy* proxy) { proxy_ = proxy; }
    lantrel::IUpdaterProxy* GetProxy() const { return proxy_; }

private:
    fstorage* StorageOf(uint32_t kind, const char* operation) const;

    lantrel_base_t positive_;
    lantrel_base_t negative_;
    lantrel::IUpdaterProxy* proxy_;
    const VEXAllocator* session_allocator_;
};

// The configuration datagram telling the delivery library the engine's version: a
// ClientInternalItem "Config" holding one ClientConfigItem of alternative 17. 0, or 16 when
// encoding fails; no memory for the item throws VEXErrorException(3).
int EncodeLantrelConfiguration(const VEXAllocator* allocator, uint32_t major, uint32_t minor, uint32_t crfix,
                               uint32_t build, TEString<char>* bytes);
