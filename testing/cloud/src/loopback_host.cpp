/*
 * Adapts the C-style callback record to an object: both callbacks get it back from user_data and
 * send their bytes through the same loopback exchange. Request hands the answer on in the caller's
 * allocator, while Notify drops it. A failed exchange leaves its code in last_failure_, and a
 * later success does not clear it.
 */
#include "testing/cloud/loopback_host.h"

#include <cstring>
#include <vector>

#include "cloud_loopback/cloud_loopback.h"

namespace vextest {

// The record stores this as user_data, so the object must outlive its users and cannot be copied.
LoopbackCloudHost::LoopbackCloudHost(std::string endpoint)
    : endpoint_(std::move(endpoint)), callbacks_{&LoopbackCloudHost::Request, &LoopbackCloudHost::Notify, this} {}

int LoopbackCloudHost::Request(void* user_data, const VEXAllocator* allocator, unsigned timeout_ms, const char* data,
                               size_t length, CloudResponse* response) {
    auto* host = static_cast<LoopbackCloudHost*>(user_data);
    *response = {nullptr, 0};
    std::vector<uint8_t> answer;
    const oxa::result_t code = cloud_loopback::Exchange(host->endpoint_.c_str(), "vex", data, length, timeout_ms,
                                                        kAnswerLimit, &answer);
    if (code != 0) {
        host->last_failure_ = static_cast<int>(code);
        return static_cast<int>(code);
    }
    // An empty answer is a success with null data and size 0, without an allocation.
    if (answer.empty()) return 0;
    auto* copy = static_cast<char*>(VEXMalloc(allocator, answer.size()));
    // The exchange itself worked, so last_failure_ stays as it was and the response stays empty.
    if (copy == nullptr) return 3;
    std::memcpy(copy, answer.data(), answer.size());
    *response = {copy, answer.size()};
    return 0;
}

int LoopbackCloudHost::Notify(void* user_data, const char* data, size_t length) {
    auto* host = static_cast<LoopbackCloudHost*>(user_data);
    std::vector<uint8_t> answer;
    const oxa::result_t code = cloud_loopback::Exchange(host->endpoint_.c_str(), "vex", data, length,
                                                        kNotifyTimeoutMs, kAnswerLimit, &answer);
    if (code != 0) host->last_failure_ = static_cast<int>(code);
    return static_cast<int>(code);
}

}  // namespace vextest
