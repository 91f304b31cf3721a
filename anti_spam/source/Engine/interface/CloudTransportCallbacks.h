#pragma once

// How the host carries the engine's cloud requests and notifications: a plain record the host
// hands to a session, which the session keeps and each check context passes on.

#include <cstddef>
#include <cstdint>

#include "DIdavo/VEXAllocator.h"

// The answer of a request, allocated by the host with the engine's allocator.
struct CloudResponse {
    void* data;
    size_t length;
};

// 0 on success.
using CloudRequestCallback = int (*)(void* user_data, VEXAllocator* allocator, unsigned timeout_ms,
                                     const char* data, size_t length, CloudResponse* response);
using CloudNotifyCallback = int (*)(void* user_data, const char* data, size_t length);

struct CloudTransportCallbacks {
    CloudRequestCallback request;  // may be empty
    CloudNotifyCallback notify;    // may be empty
    void* user_data;
};
