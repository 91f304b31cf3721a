#pragma once

// The host's two callbacks that move the cloud client's frames. The engine session keeps the
// record (ResolverRecord::resolver_extra) and each check context hands it to its client.

#include <cstddef>

#include "DIdavo/VEXAllocator.h"

// The answer of one request: allocated by the request callback with the allocator it was given.
struct CloudResponse {
    char* data;
    size_t length;
};

// Sends the frame and waits at most timeout_ms for the answer; 0 on success.
using CloudRequestCallback = int (*)(void* user_data, const VEXAllocator* allocator, unsigned timeout_ms,
                                     const char* data, size_t length, CloudResponse* response);
// 0 on success.
using CloudNotifyCallback = int (*)(void* user_data, const char* data, size_t length);

struct CloudTransportCallbacks {
    CloudRequestCallback request;  // may be empty
    CloudNotifyCallback notify;    // may be empty
    void* user_data;
};
