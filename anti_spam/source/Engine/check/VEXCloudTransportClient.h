#pragma once

// What the message check asks of the cloud transport client of its message. Stand-in for the
// client that comes with the cloud protocol records: until it lands, the engine environment
// supplies a factory, and the tests supply a fake.

#include <cstdint>

#include "DIdavo/VEXAllocator.h"

class VEXMsgCheckContext;
struct query_res_t;

class VEXCloudTransportClient {
public:
    virtual ~VEXCloudTransportClient() = default;

    // 0, 1 for a null text, 3 without memory.
    virtual int SetRequestString(const char* key, const char* value) = 0;
    virtual int SetNotifyString(const char* key, const char* value) = 0;

    // Each gives 0 on success or an engine error code.
    virtual int RequestFill(VEXMsgCheckContext* context) = 0;
    // 30 when the request is too big.
    virtual int RequestSerialize() = 0;
    virtual int Send(void* transport, uint32_t timeout_ms) = 0;
    virtual int ResponseDeserialize() = 0;
    virtual int ReadAnswer(int* value) = 0;
    // Null when the response has no text for the key.
    virtual const char* GetAnswerString(const char* key) = 0;
    virtual int GetPQM2Result(VEXMsgCheckContext* context, query_res_t* queries) = 0;
    virtual int NotifyFill(VEXMsgCheckContext* context, uint32_t status, uint32_t method, int32_t rate) = 0;
    virtual int NotifySerialize() = 0;
    virtual int SendNotify(void* transport) = 0;
};

// Makes a client on the allocator; null when it cannot.
using VEXCloudTransportClientFactory = VEXCloudTransportClient* (*)(const VEXAllocator* allocator);
