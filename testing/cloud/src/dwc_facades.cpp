/*
 * Implements the cloud-client facade twice. The loopback one turns each request into one exchange
 * with its endpoint and copies the answer out. The scripted one stays in the process: it counts
 * the call, records it if asked to, then gives the stored code or bytes, with one mutex guarding
 * all of its state.
 */
#include "testing/cloud/dwc_facades.h"

#include "cloud_loopback/cloud_loopback.h"

namespace vextest {

::oxa::result_t LoopbackDwcFacade::MakeSyncRequest(const ::oxa::string_t& service, const uint8_t* begin,
                                                   const uint8_t* end, int32_t timeout,
                                                   ::oxa::vector_t<uint8_t>* response) {
    std::vector<uint8_t> answer;
    // A negative time-out is passed as 0, since a bare cast would turn -1 into 4294967295 ms.
    const ::oxa::result_t rc =
        cloud_loopback::Exchange(endpoint_.c_str(), service.c_str(), begin, static_cast<size_t>(end - begin),
                                 timeout < 0 ? 0 : static_cast<uint32_t>(timeout), kAnswerLimit, &answer);
    // On a negative code the response keeps its former contents.
    if (rc < 0) {
        return rc;
    }
    response->clear();
    response->append(answer.data(), answer.size());
    return rc;
}

void ScriptedDwcFacade::Answer(std::vector<uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(bytes);
    // Clearing the code makes Answer undo an earlier Fail.
    code_ = 0;
}

void ScriptedDwcFacade::Fail(::oxa::result_t code) {
    std::lock_guard lock(mutex_);
    code_ = code;
}

void ScriptedDwcFacade::set_recording(bool on) {
    std::lock_guard lock(mutex_);
    recording_ = on;
}

::oxa::result_t ScriptedDwcFacade::MakeSyncRequest(const ::oxa::string_t& service, const uint8_t* begin,
                                                   const uint8_t* end, int32_t timeout,
                                                   ::oxa::vector_t<uint8_t>* response) {
    std::lock_guard lock(mutex_);
    // Counting and recording come before the code is looked at, so failing calls show up too.
    ++count_;
    if (recording_) {
        calls_.push_back({service.str(), std::vector<uint8_t>(begin, end), timeout});
    }
    if (code_ < 0) {
        return code_;
    }
    response->append(answer_.data(), answer_.size());
    return code_;
}

std::vector<ScriptedDwcFacade::Call> ScriptedDwcFacade::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

size_t ScriptedDwcFacade::call_count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

}  // namespace vextest
