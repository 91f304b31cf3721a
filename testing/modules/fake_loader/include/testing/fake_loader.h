#pragma once

// The script and record of the fake engine loader module, shared by the module and the test that
// put it first on LD_LIBRARY_PATH. The test reaches it through VexFakeLoaderState of the module it
// opened by bare name (the same handle the SDK gets).

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vextest::fake_loader {

inline constexpr uint32_t kOk = 0x20000000;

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
    // Objects alive now, by kind.
    int live_contexts = 0;  // loaded databases
    int live_objects = 0;   // every object the fake handed out, loader included
};

using StateFunction = State* (*)();
inline constexpr const char* kStateSymbol = "VexFakeLoaderState";
inline constexpr const char* kLoaderName = "libvex-loader-5-7-0.x.so";

}  // namespace vextest::fake_loader
