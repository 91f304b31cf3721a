#pragma once

// The host's thread-pool service, as the SDK's pools drive it. The framework services library
// implements it; the SDK creates one per pool through the factory registry.

#include <cstdint>

#include "oxa/rtl/object.h"

namespace qv_sdk {

inline constexpr oxa::clsid_t kThreadPoolServiceClassId = 0x1b494082;

// The service's settings: a row of 32-bit fields whose meaning is the service's own; the SDK
// sets three of them (ThreadPoolSettings).
struct ThreadPoolServiceSettings {
    static constexpr int kFields = 8;
    uint32_t fields[kFields] = {};
};

struct IThreadPoolService : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x0bad44eb;
    using base_interface = oxa::IObject;

    // The SDK passes two nulls.
    virtual oxa::result_t Start(void* first, void* second) = 0;
    virtual oxa::result_t GetSettings(ThreadPoolServiceSettings* out) = 0;
    virtual oxa::result_t SetSettings(const ThreadPoolServiceSettings* settings) = 0;
    // Keeps the task referenced until it has run or been cancelled; its id is its address.
    virtual oxa::result_t AddTask(oxa::IRunnable* task, uint64_t value) = 0;
    virtual oxa::result_t ReservedSlot7() = 0;
    // An id the pool no longer holds returns at once (wait) or does nothing (cancel).
    virtual oxa::result_t WaitTask(uint64_t id) = 0;
    virtual oxa::result_t CancelTask(uint64_t id) = 0;
    virtual oxa::result_t ReservedSlot10() = 0;
    virtual oxa::result_t WaitAll() = 0;
    virtual oxa::result_t CancelAll() = 0;

protected:
    ~IThreadPoolService() = default;
};

}  // namespace qv_sdk
