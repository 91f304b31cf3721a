#pragma once

// The host side of the engine's cloud transport: the context is the address of a session's
// service-locator member.

#include "CloudTransportCallbacks.h"

int OXACloudTransportCallback(void* context, VEXAllocator* allocator, unsigned timeout_ms, const char* data,
                              size_t length, CloudResponse* response);
int OXACloudTransportNotifyCallback(void* context, const char* data, size_t length);
