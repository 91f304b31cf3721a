#pragma once

// The engine's side of real-time delivery: tells the delivery library, once, the offline base's
// timestamp in one datagram to 127.0.0.1:12345, and hands out the bases it publishes
// ("positive.base", "negative.base": a u64 timestamp, then a base image) as opened storages.
// One proxy belongs to one session and its thread.

#include <sys/stat.h>

#include <cstdint>
#include <memory>

#include "DIdavo/EString.h"
#include "DIdavo/MemMapFile.h"
#include "fstorage.h"
#include "sys_api/sys_api.h"

namespace lantrel {

struct OnlineDb {
    fstorage* storage;
    uint64_t timestamp;
};

class IUpdaterProxy {
public:
    virtual ~IUpdaterProxy() {}
    virtual int GetNewOnlineDb(OnlineDb* positive, OnlineDb* negative) = 0;
    virtual int RegisterOfflineDb(uint64_t timestamp) = 0;
    virtual int SendBytes(const void* data, uint64_t size) = 0;
    virtual int Init(const char* directory) = 0;
    virtual uint64_t GetOfflineDbTimestamp() = 0;
    virtual int SendData(const sys_api::ByteBuffer& buffer) = 0;
};

class UpdaterProxyImpl {
public:
    // Throws VEXErrorException (3) when a storage handle cannot be made.
    explicit UpdaterProxyImpl(const VEXAllocator* allocator);
    virtual ~UpdaterProxyImpl();
    UpdaterProxyImpl(const UpdaterProxyImpl&) = delete;
    UpdaterProxyImpl& operator=(const UpdaterProxyImpl&) = delete;

    virtual int Init(const char* directory);
    virtual int GetNewOnlineDb(OnlineDb* positive, OnlineDb* negative);

private:
    struct Slot {
        explicit Slot(const VEXAllocator* allocator) : path(allocator) {}
        TEString<char> path;
        MemMapFile file;
        fstorage* storage = nullptr;
        uint64_t timestamp = 0;
        bool loaded = false;
        struct stat identity {};
    };

    void GetLatestBase(Slot& slot, OnlineDb* out);

    const VEXAllocator* allocator_;
    Slot positive_;
    Slot negative_;
};

class ProviderProxy : public IUpdaterProxy {
public:
    // Throws VEXErrorException (3) when out of memory.
    explicit ProviderProxy(const VEXAllocator* allocator);
    ~ProviderProxy() override;
    ProviderProxy(const ProviderProxy&) = delete;
    ProviderProxy& operator=(const ProviderProxy&) = delete;

    int GetNewOnlineDb(OnlineDb* positive, OnlineDb* negative) override;
    int RegisterOfflineDb(uint64_t timestamp) override;
    int SendBytes(const void* data, uint64_t size) override;
    int Init(const char* directory) override;
    uint64_t GetOfflineDbTimestamp() override;
    int SendData(const sys_api::ByteBuffer& buffer) override;

    // The port the offline timestamp goes to on 127.0.0.1.
    static constexpr uint16_t kCommandPort = 12345;

private:
    bool sent_ = false;
    const VEXAllocator* allocator_;
    std::shared_ptr<sys_api::ISysFactory> factory_;
    std::shared_ptr<sys_api::IUdpSocket> socket_;
    std::shared_ptr<sys_api::IResolver> resolver_;
    TEString<char> text_;
    bool initialised_ = false;
    uint64_t offline_timestamp_ = 0;
    std::shared_ptr<UpdaterProxyImpl> updater_;
};

}  // namespace lantrel
