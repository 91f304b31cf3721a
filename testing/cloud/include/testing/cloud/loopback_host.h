#pragma once

// The host's cloud transport for tests: a CloudTransportCallbacks record whose callbacks carry
// the engine's frames to the cloud emulator over the loopback framing, service "vex".

#include <cstddef>
#include <string>

#include "CloudTransport.h"

namespace vextest {

class LoopbackCloudHost {
public:
    static constexpr size_t kAnswerLimit = 1024 * 1024;
    // What a notification waits for its (empty) answer.
    static constexpr unsigned kNotifyTimeoutMs = 5000;

    // "127.0.0.1:<port>", as CloudEmulator::endpoint gives it.
    explicit LoopbackCloudHost(std::string endpoint);
    LoopbackCloudHost(const LoopbackCloudHost&) = delete;
    LoopbackCloudHost& operator=(const LoopbackCloudHost&) = delete;

    const CloudTransportCallbacks* callbacks() const { return &callbacks_; }
    // The loopback code of the last exchange that failed (0 when none did).
    int last_failure() const { return last_failure_; }

private:
    static int Request(void* user_data, const VEXAllocator* allocator, unsigned timeout_ms, const char* data,
                       size_t length, CloudResponse* response);
    static int Notify(void* user_data, const char* data, size_t length);

    std::string endpoint_;
    CloudTransportCallbacks callbacks_;
    int last_failure_ = 0;
};

}  // namespace vextest
