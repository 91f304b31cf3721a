/*
 * Runs the Python emulator as a child server with its first script and its log in a temporary
 * directory. Later scripts travel over the loopback framing to the running process, while the log
 * is read straight from its file.
 */
#include "testing/cloud/cloud_emulator.h"

#include <fstream>

#include "cloud_loopback/cloud_loopback.h"

namespace vextest {

CloudEmulator::CloudEmulator(const std::string& script) {
    const std::string script_path = dir_.Write("script.json", script).string();
    log_ = (dir_ / "emulator.log").string();
    server_ = std::make_unique<LocalServer>(std::vector<std::string>{"/usr/bin/python3", VEX_CLOUD_EMULATOR, "--port",
                                                                     "{port}", "--log", log_, "--script", script_path});
}

CloudEmulator::~CloudEmulator() = default;

std::string CloudEmulator::endpoint() const {
    return "127.0.0.1:" + std::to_string(server_->port());
}

bool CloudEmulator::ReplaceScript(const std::string& script) {
    std::vector<uint8_t> answer;
    // Only the result code counts and the answer's bytes are dropped. Any code but 0 gives false.
    return cloud_loopback::Exchange(endpoint().c_str(), "emulator-control", script.data(), script.size(), 5000, 1024,
                                    &answer) == 0;
}

std::vector<std::string> CloudEmulator::LogLines() const {
    std::vector<std::string> lines;
    // Each call reads from the start, and a log that cannot be opened gives an empty list.
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace vextest
