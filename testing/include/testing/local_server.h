#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vextest {

enum class Protocol { kTcp, kUdp };

// A port on 127.0.0.1 that was free a moment ago.
uint16_t FreePort(Protocol protocol);

// A server process on 127.0.0.1, started on a free port and stopped (SIGTERM, then SIGKILL) by
// the destructor. Every "{port}" in the arguments is replaced by the chosen port. The constructor
// returns once the port is bound, and throws when the process exits or the time-out passes first.
// A fixed port (one a system service must use, as DNS on 53 inside a private network) is tried once.
class LocalServer {
public:
    LocalServer(std::vector<std::string> argv, Protocol protocol = Protocol::kTcp,
                std::chrono::milliseconds ready_timeout = std::chrono::seconds(10), uint16_t fixed_port = 0);
    ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    void Stop();

private:
    // False when the server exited before it bound its port.
    bool Start(std::vector<std::string> argv, std::chrono::milliseconds ready_timeout);
    bool PortInUse() const;

    Protocol protocol_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace vextest
