#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/local_server.h"
#include "testing/temp_dir.h"

namespace vextest {

// The cloud emulator (testing/cloud/cloud_emulator.py) on a free 127.0.0.1 port with a JSON
// script; stopped by the destructor. See the emulator's header for the script's rules and actions.
class CloudEmulator {
public:
    explicit CloudEmulator(const std::string& script = "{}");
    ~CloudEmulator();
    CloudEmulator(const CloudEmulator&) = delete;
    CloudEmulator& operator=(const CloudEmulator&) = delete;

    // "127.0.0.1:<port>".
    std::string endpoint() const;
    // Through the emulator's control service; the new script acts from the next exchange.
    bool ReplaceScript(const std::string& script);
    // One JSON text per exchange so far, in order.
    std::vector<std::string> LogLines() const;

private:
    TempDir dir_;
    std::string log_;
    std::unique_ptr<LocalServer> server_;
};

}  // namespace vextest
