#pragma once

// What the recording trace-services module was asked, shared with the test that loaded it.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "oxa/rtl/object.h"

namespace vextest::trace {

struct ServicesLog {
    // In call order: "create <name>", "open <path>", "rotate <base>|<dir>|<f3>|<size>|<f5>|<f6>|<f7>",
    // "facility <n>", "ident <text>", "format <text>", "target <name>". Objects are named by kind and
    // creation number, e.g. "file#1"; a channel opened by "file#1" is "file#1.channel".
    std::vector<std::string> events;
    // Failures on request: a class id whose entry answers this code, a CreateInstance that fails,
    // opens that give no channel.
    ::oxa::clsid_t fail_entry_class = 0;
    ::oxa::result_t entry_failure = 0;
    ::oxa::result_t instance_failure = 0;
    bool fail_open = false;
    std::atomic<int32_t> live_factories{0};
    std::mutex mutex;
    std::map<std::string, int> counts;

    void Add(std::string event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(std::move(event));
    }
    // The next object of `kind` gets number 1 again.
    std::string NewName(const std::string& kind) {
        std::lock_guard<std::mutex> lock(mutex);
        return kind + "#" + std::to_string(++counts[kind]);
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(mutex);
        events.clear();
        counts.clear();
        fail_entry_class = 0;
        entry_failure = 0;
        instance_failure = 0;
        fail_open = false;
    }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(events, {});
    }
};

}  // namespace vextest::trace
