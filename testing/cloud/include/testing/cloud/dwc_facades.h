#pragma once

// Doubles of the host's cloud-client facade, served to a module through TestServiceLocator: one
// that sends every request to the cloud emulator over the loopback framing, and one that records
// what it is asked and answers from a script. Neither needs the test framework.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "cloud_client/IDwcClientFacade.h"
#include "testing/oxa/host_object.h"

namespace vextest {

class LoopbackDwcFacade : public oxa::HostObject<IDwcClientFacade> {
public:
    static constexpr size_t kAnswerLimit = 1024 * 1024;

    // "127.0.0.1:<port>", as CloudEmulator::endpoint gives it.
    explicit LoopbackDwcFacade(std::string endpoint) : endpoint_(std::move(endpoint)) {}

    // The time-out in milliseconds; a negative one waits without limit.
    ::oxa::result_t MakeSyncRequest(const ::oxa::string_t& service, const uint8_t* begin, const uint8_t* end,
                                    int32_t timeout, ::oxa::vector_t<uint8_t>* response) override;

private:
    std::string endpoint_;
};

class ScriptedDwcFacade : public oxa::HostObject<IDwcClientFacade> {
public:
    struct Call {
        std::string service;
        std::vector<uint8_t> request;
        int32_t timeout;
    };

    // Every call answers these bytes (none by default) ...
    void Answer(std::vector<uint8_t> bytes);
    // ... or fails with the code.
    void Fail(::oxa::result_t code);
    // Off: calls are only counted (for long runs).
    void set_recording(bool on);

    ::oxa::result_t MakeSyncRequest(const ::oxa::string_t& service, const uint8_t* begin, const uint8_t* end,
                                    int32_t timeout, ::oxa::vector_t<uint8_t>* response) override;

    std::vector<Call> calls() const;
    size_t call_count() const;

private:
    mutable std::mutex mutex_;
    std::vector<uint8_t> answer_;
    ::oxa::result_t code_ = 0;
    bool recording_ = true;
    size_t count_ = 0;
    std::vector<Call> calls_;
};

}  // namespace vextest
