#pragma once

// The provider thread: receives the engine's command records on UDP 127.0.0.1:12345 (offline
// base time stamps and configuration) and hands them to the data manager; it beats the provider
// heartbeat after every wait.

#include <atomic>
#include <cstdint>

#include "lantrel/LantrelText.h"
#include "lantrel/RunnableThread.h"
#include "sys_api/sys_api.h"

struct VEXAllocator;
struct dynamic_context_t;

namespace lantrel {

class IChannel;
class IServerBasesHandler;
class IHeartBeat;

// What the command processor calls on the data manager.
class ICommandReceiver {
public:
    virtual ~ICommandReceiver() = default;
    virtual int RegisterOfflineTimestamp(uint64_t timestamp) = 0;
    // 0, or 1 when the configuration is rejected.
    virtual int SetConfig(const uint8_t* bytes, int64_t length) = 0;
};

class LantrelCommandProcessor : public RunnableThread {
public:
    static constexpr uint16_t kPort = 12345;
    // One datagram at most; also the most undecoded bytes kept waiting for an item to complete.
    static constexpr uint64_t kReceiveBufferSize = 1000000;
    static constexpr uint32_t kReceiveWaitMs = 10000;

    LantrelCommandProcessor(const VEXAllocator* allocator, ICommandReceiver* receiver);
    ~LantrelCommandProcessor() override;

    int Init(dynamic_context_t* context, IChannel* transport, IServerBasesHandler* compiler, IHeartBeat* heartbeat);
    int SetConfig(const uint8_t* bytes, int64_t length);
    int Stop() override;
    void Run() override;
    // 0, or 1 when the bytes do not decode or the receiver rejects a configuration; the
    // undecoded remainder is then dropped.
    int ProcessDatagram(const uint8_t* bytes, uint64_t length);

    // For tests: how long one receive waits; may be changed while the loop runs.
    void SetReceiveWaitMs(uint32_t ms) { receive_wait_ms_ = ms; }

private:
    int DecodeItems();

    IChannel* transport_ = nullptr;
    IServerBasesHandler* compiler_ = nullptr;
    sys_api::IUdpSocket* socket_ = nullptr;
    sys_api::ISysFactory* factory_ = nullptr;
    uint16_t port_ = kPort;
    Text pending_;
    ICommandReceiver* receiver_;
    std::atomic<bool> running_{false};
    IHeartBeat* heartbeat_ = nullptr;
    std::atomic<uint32_t> receive_wait_ms_{kReceiveWaitMs};
};

}  // namespace lantrel
