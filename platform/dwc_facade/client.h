#pragma once

// What the facade's objects share: the endpoint read at configuration, the configured time-out,
// and the requests in flight, which the cloud client's shutdown aborts and waits for.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "oxa/rtl/object.h"

namespace dwc_facade {

inline constexpr size_t kAnswerLimit = 1024 * 1024;
inline constexpr oxa::result_t kNoEndpoint = static_cast<oxa::result_t>(0x80000063);

class Client {
public:
    static Client& Instance();

    // Reads "dwc_facade.conf" of the folder the locator's environment gives for "%Data%"; a line
    // other than "endpoint=<loopback address>:<port>" is refused with a level-300 line and leaves
    // no endpoint. Re-arms a client that was shut down.
    void Configure(oxa::IServiceLocator* locator, uint32_t timeout_seconds);
    // Aborts the exchanges in flight and returns once none is left.
    void Shutdown();

    // One exchange; kNoEndpoint without an endpoint. A time-out of 0 or less takes the configured one.
    oxa::result_t Exchange(const char* service, const uint8_t* payload, size_t size, int64_t timeout_ms,
                           std::vector<uint8_t>* answer);
    bool has_endpoint() const;

private:
    Client();
    ~Client();

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::string endpoint_;
    uint32_t timeout_ms_ = 0;  // 0: none
    int in_flight_ = 0;
    int abort_[2] = {-1, -1};  // readable while shut down
};

}  // namespace dwc_facade
