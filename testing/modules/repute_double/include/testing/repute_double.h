#pragma once

// The script and record of the scripted IP reputation module, shared by the module and the test
// that put it first on LD_LIBRARY_PATH (reached through VexReputeDoubleState).

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vextest::repute_double {

struct State {
    std::mutex mutex;
    // Scripted; the module's success code unless a test sets another.
    uint32_t init_result = 0x21210000;
    uint32_t check_result = 0x21210000;
    int32_t verdict = 6;
    // Recorded.
    std::vector<uint64_t> init_block;  // the five words of the last Init
    std::vector<std::string> subjects;  // "<kind>:<text>" of every Check, in order
    std::vector<int32_t> timeouts;
    int live_objects = 0;

    void Reset() {
        std::lock_guard lock(mutex);
        init_result = check_result = 0x21210000;
        verdict = 6;
        init_block.clear();
        subjects.clear();
        timeouts.clear();
    }
};

using StateFunction = State* (*)();
inline constexpr const char* kStateSymbol = "VexReputeDoubleState";

}  // namespace vextest::repute_double
