#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/local_server.h"
#include "testing/temp_dir.h"

namespace vextest {

// The first-generation checksum server emulator (testing/cloud/checksum_emulator.py) on a free UDP
// port of 127.0.0.1 with a JSON script; stopped by the destructor. See the emulator's header for
// the script's keys and the fields of its log.
class ChecksumEmulator {
public:
    explicit ChecksumEmulator(const std::string& script = "{}");
    ~ChecksumEmulator();
    ChecksumEmulator(const ChecksumEmulator&) = delete;
    ChecksumEmulator& operator=(const ChecksumEmulator&) = delete;

    uint16_t port() const { return server_->port(); }
    // Acts from the next datagram on.
    void ReplaceScript(const std::string& script);
    // One map of fields per datagram received so far, in order; waits up to a second for at least
    // `at_least` of them (datagrams that get no reply may still be on their way).
    std::vector<std::map<std::string, std::string>> Datagrams(size_t at_least = 0) const;

private:
    std::vector<std::map<std::string, std::string>> Read() const;

    TempDir dir_;
    std::string script_;
    std::string log_;
    std::unique_ptr<LocalServer> server_;
};

}  // namespace vextest
