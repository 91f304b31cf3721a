#pragma once

// The script and record of the scripted updater facade, a test stand-in of libupdater_facade that
// a test puts first on LD_LIBRARY_PATH. It records every settings record, filter and call, and
// answers what the script says, also what the dist folder's stand-in never answers. The test
// reaches the state through VexScriptedFacadeState of the module it opened by bare name.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vextest::scripted_facade {

struct SourceRecord {
    int32_t kind = 0;
    std::string location;
    bool enabled = false;
    bool operator==(const SourceRecord&) const = default;
};

struct SettingsRecord {
    std::vector<SourceRecord> sources;
    int32_t second_value = 0;
    std::string base, data, temporary, backup, index, configuration;
};

struct TaskAnswer {
    int32_t result = 0;
    std::optional<int32_t> status;  // reported through OnStatus before the answer, when set
};

struct State {
    std::mutex mutex;
    // Script.
    std::string target;
    TaskAnswer self_update{0, 1};
    TaskAnswer update{0, 0};
    int32_t rollback = 0;
    std::optional<int64_t> release_date;
    // Record: "factory 0x18bccd13", "settings", "task update", "run update", "rollback", ...
    std::vector<std::string> calls;
    std::vector<SettingsRecord> settings;
    std::vector<std::string> filters;
    std::vector<std::vector<bool>> flags;
};

using StateFunction = State* (*)();
inline constexpr const char* kStateSymbol = "VexScriptedFacadeState";
inline constexpr const char* kModuleName = "libupdater_facade.so";

}  // namespace vextest::scripted_facade
