#pragma once

// The script and record of the recording cloud-client facade, shared by the module and the test
// that put it first on LD_LIBRARY_PATH; the test reaches it through VexRecordingFacadeState of
// the library it opened by bare name (the same one the SDK gets).

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vextest::recording_facade {

struct UrlAnswer {
    uint8_t verdict = 0;
    uint32_t ttl = 0;
    uint8_t excluded = 0;
    uint8_t phishing = 0;
    uint8_t malware = 0;
};

struct UrlCall {
    std::vector<std::string> urls;
    uint32_t timeout_ms = 0;
};

struct State {
    std::mutex mutex;
    // Scripted codes (0 unless a test sets a failure) and answers.
    int32_t configure_result = 0;
    int32_t options_result = 0;
    int32_t shutdown_result = 0;
    int32_t url_result = 0;
    std::vector<UrlAnswer> url_answers;
    std::vector<uint8_t> sync_answer;
    // Recorded.
    std::vector<uint8_t> config;  // the bytes of the last configuration
    std::vector<uint8_t> flags;   // the six option bytes of the last call
    std::vector<uint32_t> permissions;
    int permission_calls = 0;
    std::vector<UrlCall> url_calls;
    std::vector<std::string> sync_services;
    int shutdowns = 0;
    int live_objects = 0;

    void Reset() {
        std::lock_guard lock(mutex);
        configure_result = options_result = shutdown_result = url_result = 0;
        url_answers.clear();
        sync_answer.clear();
        config.clear();
        flags.clear();
        permissions.clear();
        permission_calls = 0;
        url_calls.clear();
        sync_services.clear();
        shutdowns = 0;
    }
};

using StateFunction = State* (*)();
inline constexpr const char* kStateSymbol = "VexRecordingFacadeState";
inline constexpr const char* kLibraryName = "libdwc_facade.so";

}  // namespace vextest::recording_facade
