/*
 * Runs the Python emulator as a child server whose script and log are files in this object's
 * temporary directory. The constructor fixes both paths before the start because the command line
 * carries them. Afterwards ReplaceScript swaps the script file, and Datagrams polls the log
 * through Read, which parses it from the beginning each time.
 */
#include "testing/cloud/checksum_emulator.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <chrono>
#include <thread>

namespace vextest {

ChecksumEmulator::ChecksumEmulator(const std::string& script) {
    script_ = dir_.Write("script.json", script).string();
    log_ = (dir_ / "emulator.log").string();
    server_ = std::make_unique<LocalServer>(
        std::vector<std::string>{"/usr/bin/python3", VEX_CHECKSUM_EMULATOR, "--port", "{port}", "--log", log_,
                                 "--script", script_},
        Protocol::kUdp);
}

ChecksumEmulator::~ChecksumEmulator() = default;

void ChecksumEmulator::ReplaceScript(const std::string& script) {
    // Renamed into place, so the emulator never reads half a script; the new name changes its stamp.
    const std::string next = script_ + ".next";
    {
        // The inner scope closes the stream before the rename, so buffered text is already in the
        // file when it takes the script's name.
        std::ofstream out(next, std::ios::trunc);
        out << script;
    }
    std::filesystem::rename(next, script_);
}

std::vector<std::map<std::string, std::string>> ChecksumEmulator::Datagrams(size_t at_least) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    auto datagrams = Read();
    // With the default of 0 this returns after one read. At the deadline the caller gets what has
    // arrived, which may be fewer than asked for.
    while (datagrams.size() < at_least && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        datagrams = Read();
    }
    return datagrams;
}

std::vector<std::map<std::string, std::string>> ChecksumEmulator::Read() const {
    std::vector<std::map<std::string, std::string>> datagrams;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
        std::map<std::string, std::string> fields;
        std::istringstream words(line);
        for (std::string word; words >> word;) {
            // Splits at the first equals sign, so a=b=c gives a the value b=c. Words without one
            // are dropped.
            const size_t equals = word.find('=');
            if (equals != std::string::npos) fields[word.substr(0, equals)] = word.substr(equals + 1);
        }
        datagrams.push_back(std::move(fields));
    }
    return datagrams;
}

}  // namespace vextest
