#pragma once

// A service over the stand-in SDK in a folder of its own, and the stand-in's calls.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "ConfigValue.h"
#include "VexAPI.h"
#include "fake_vexsdk/fake_vexsdk.h"
#include "scan_test_support.h"
#include "testing/temp_dir.h"

namespace scantest {

using namespace std::chrono_literals;

// The stand-in SDK's calls that start with one of the names.
inline std::vector<std::string> CallsOf(std::initializer_list<std::string_view> names) {
    std::vector<std::string> out;
    for (const std::string& call : vextest::fakesdk::Calls()) {
        for (std::string_view name : names) {
            // The name has to match as a whole, up to the bracket or the end: VEX_Set does not
            // find VEX_SetTimeout(30000).
            if (call.rfind(name, 0) == 0 && (call.size() == name.size() || call[name.size()] == '(')) {
                out.push_back(call);
            }
        }
    }
    return out;
}

// VEX_DestroyEngine is listed too, so that replacing an engine shows up in its place in the order.
inline const std::initializer_list<std::string_view> kStartCalls = {
    "VEX_CreateEngine", "VEX_SetEventCallback", "VEX_SetTimeout", "VEX_SetProxySettings", "VEX_DisableOption",
    "VEX_InitializeInprocMode", "VEX_AutoUpdate", "VEX_DestroyEngine"};

// A service over the stand-in SDK whose program folder is a fresh temporary folder, with a steady
// clock that moves only when told and 12 hardware threads.
class ServiceHarness {
public:
    ServiceHarness(ValueList values, VexServiceSeams extra = {}) : ServiceHarness(Values(values), std::move(extra)) {}
    explicit ServiceHarness(Values values = {}, VexServiceSeams extra = {}) : config(std::move(values)) {
        vextest::fakesdk::Reset();
        executable = (dir / "BRT-VEX").string();
        VexServiceSeams seams = std::move(extra);
        seams.settings.executablePath = [this](std::error_code& error) {
            std::lock_guard lock(executableMutex);
            // An empty path plays a failed lookup: the error is set and the empty path is
            // returned.
            if (executable.empty()) {
                error = std::make_error_code(std::errc::permission_denied);
            }
            return std::filesystem::path(executable);
        };
        seams.settings.hardwareThreads = [] { return 12u; };
        seams.steadyNow = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(steadyMs.load())); };
        seams.wallNow = [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(wallSeconds.load())); };
        service = std::make_unique<VexAPI>(config, pool.get_executor(), std::move(seams));
    }
    // A test may have shut the service down or destroyed it already, so both are checked. The pool
    // is joined here, while the clocks, the path and the log still exist.
    ~ServiceHarness() {
        if (service && !shutDown) {
            service->shutdown();
        }
        service.reset();
        pool.join();
    }

    bool init() { return service->init(log.sink()); }
    // Tests should stop the service through this method, since the flag keeps the destructor from
    // doing it a second time.
    void shutdown() {
        service->shutdown();
        shutDown = true;
    }
    void setExecutable(std::string path) {
        std::lock_guard lock(executableMutex);
        executable = std::move(path);
    }
    std::filesystem::path queueFile(std::string_view name, std::string_view content) const {
        return dir.Write(name, content);
    }

    vextest::TempDir dir;
    MapConfig config;
    LogRecorder log;
    std::atomic<int64_t> steadyMs{1000000};
    std::atomic<int64_t> wallSeconds{1700000000};
    boost::asio::thread_pool pool{4};
    std::mutex executableMutex;
    std::string executable;
    std::unique_ptr<VexAPI> service;
    bool shutDown = false;
};

}  // namespace scantest
