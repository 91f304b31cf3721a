#pragma once

// The script and record of the fake engine loader module, shared by the module and the test that
// put it first on LD_LIBRARY_PATH. The test reaches it through VexFakeLoaderState of the module it
// opened by bare name (the same handle the SDK gets).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vextest::fake_loader {

inline constexpr uint32_t kOk = 0x20000000;

// One check as the fake session received it.
struct SeenCheck {
    // The check options' fields in the record's order, each widened.
    std::vector<uint32_t> options;
    std::vector<std::pair<uint32_t, int32_t>> pairs;
    // The eight lists in the record's order; an item of a weighted list as "<item>/<weight>".
    std::vector<std::vector<std::string>> lists;
    uint32_t address_length = 0;
    std::vector<uint8_t> address;  // all 16 bytes
    std::string client_name;
    std::string helo_name;
    std::string mail_from;
    std::vector<std::string> recipients;
    bool data_null = false;
    uint32_t size = 0;
    uint32_t flag = 0;
    std::string content;
};

struct State {
    std::mutex mutex;
    // Scripted answers; kOk unless a test sets a failure.
    uint32_t compile_result = kOk;
    uint32_t engine_holder_result = kOk;
    uint32_t load_result = kOk;
    uint32_t lantrel_start_result = kOk;
    uint32_t need_restart_result = kOk;
    uint8_t need_restart = 0;
    // Every call the SDK made, in order: "CompileDataBase core|local|tmp|db|plugins 1,0",
    // "CreateEngineHolder531", "LoadDataBaseEx", "CreateLantrelHolder554", "Lantrel.Start", ...
    std::vector<std::string> calls;
    // The scan sessions' script: Check's answer, then the verdict GetResult gives and the URLs of
    // the MIME information.
    uint32_t check_result = kOk;
    int32_t verdict_status = 0;
    uint32_t verdict_rate = 0;
    std::string verdict_method = "none";
    std::vector<std::string> verdict_headers;
    bool verdict_quarantine = false;
    std::vector<std::string> urls;
    // A list item every list refuses.
    std::string refused_item;
    // While set, Check waits (counted in checks_waiting) until a test clears it and notifies.
    bool hold_checks = false;
    int checks_waiting = 0;
    std::condition_variable checks_changed;
    std::vector<SeenCheck> checks;
    int live_sessions = 0;
    // Objects alive now, by kind; scans on many threads make and drop them.
    std::atomic<int> live_contexts{0};  // loaded databases
    std::atomic<int> live_objects{0};   // every object the fake handed out, loader included
};

using StateFunction = State* (*)();
inline constexpr const char* kStateSymbol = "VexFakeLoaderState";
inline constexpr const char* kLoaderName = "libvex-loader-5-7-0.x.so";

}  // namespace vextest::fake_loader
