/*
 * Holds the one endpoint and time-out that the module's objects share, and runs their exchanges.
 * Configure reads the settings file and arms the client, Exchange copies the settings under the
 * mutex and then talks to the network without it, and Shutdown turns new exchanges away, signals
 * the running ones through a pipe and waits until their count is zero. The byte in the pipe stays
 * there until the next Configure drains it, so one write can reach several exchanges.
 */
#include "client.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "cloud_loopback/cloud_loopback.h"
#include "updater/updater_interfaces.h"
#include "oxa/rtl/conversion.h"
#include "oxa/rtl/string.h"
#include "oxa/rtl/trace.h"

namespace dwc_facade {
namespace {

void TraceError(oxa::IServiceLocator* locator, const std::string& text) {
    oxa::RefPtr<oxa::ITracer> tracer;
    if (!locator || oxa::Failed(locator->GetInterface(oxa::ITracer::iid, 0, tracer.OutVoid())) || !tracer)
        return;
    oxa::TraceRecord record(tracer.get(), 300);
    if (record.active())
        oxa::TextFormatStream(record).WriteText(text.data(), text.size());
}

// The data folder, empty when the locator has no environment or it knows no "%Data%".
std::string DataFolder(oxa::IServiceLocator* locator) {
    oxa::RefPtr<updater::IUpdaterEnvironment> environment;
    if (!locator || oxa::Failed(locator->GetInterface(updater::IUpdaterEnvironment::iid, 0, environment.OutVoid())) ||
        !environment)
        return {};
    oxa::u16string_t folder;
    if (oxa::Failed(environment->Expand(u"%Data%", &folder)))
        return {};
    std::string out;
    oxa::Utf16ToUtf8Converter::Convert(folder.data(), folder.data() + folder.size(), out);
    return out;
}

}  // namespace

Client& Client::Instance() {
    static Client client;
    return client;
}

Client::Client() {
    // Non-blocking, so the drain in Configure ends on an empty pipe instead of hanging. -1 marks a
    // pipe that could not be made, and the code then skips reading, writing and closing it.
    if (::pipe2(abort_, O_CLOEXEC | O_NONBLOCK) != 0)
        abort_[0] = abort_[1] = -1;
}

Client::~Client() {
    for (int fd : abort_) {
        if (fd >= 0)
            ::close(fd);
    }
}

void Client::Configure(oxa::IServiceLocator* locator, uint32_t timeout_seconds) {
    std::string endpoint;
    const std::string folder = DataFolder(locator);
    if (!folder.empty()) {
        const std::string path = folder + (folder.back() == '/' ? "" : "/") + "dwc_facade.conf";
        std::ifstream file(path);
        std::string line;
        if (file && std::getline(file, line)) {
            constexpr char kKey[] = "endpoint=";
            // The key counts only at the start of the line. Any other line gives an empty value,
            // which goes through the same check.
            const std::string value = line.rfind(kKey, 0) == 0 ? line.substr(sizeof kKey - 1) : std::string();
            if (cloud_loopback::IsLoopbackEndpoint(value.c_str())) {
                endpoint = value;
            } else {
                // The framing has no encryption and no peer check: nothing but loopback is reached.
                TraceError(locator, "dwc_facade: endpoint refused in '" + path + "': '" + line +
                                        "' (only 127.0.0.0/8 and [::1] with a port are accepted)");
            }
        }
    }
    std::lock_guard lock(mutex_);
    endpoint_ = endpoint;
    // 0xffffffff means no time-out and is stored as 0. The product is taken in 64 bits and capped:
    // 5 gives 5000, while 4294968 would give 4294968000 and is stored as 4294967295.
    timeout_ms_ = timeout_seconds == 0xffffffffu
                      ? 0
                      : static_cast<uint32_t>(std::min<uint64_t>(uint64_t{timeout_seconds} * 1000, 0xffffffffu));
    char drained[16];
    while (abort_[0] >= 0 && ::read(abort_[0], drained, sizeof drained) > 0) {
    }
}

void Client::Shutdown() {
    std::unique_lock lock(mutex_);
    if (abort_[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(abort_[1], &byte, 1);
    }
    // Cleared before the wait, so later calls return kNoEndpoint instead of raising the count
    // being waited for.
    endpoint_.clear();
    idle_.wait(lock, [this] { return in_flight_ == 0; });
}

bool Client::has_endpoint() const {
    std::lock_guard lock(mutex_);
    return !endpoint_.empty();
}

oxa::result_t Client::Exchange(const char* service, const uint8_t* payload, size_t size, int64_t timeout_ms,
                               std::vector<uint8_t>* answer) {
    std::string endpoint;
    uint32_t timeout = 0;
    {
        std::lock_guard lock(mutex_);
        if (endpoint_.empty())
            return kNoEndpoint;
        endpoint = endpoint_;
        timeout = timeout_ms > 0 ? static_cast<uint32_t>(std::min<int64_t>(timeout_ms, 0xffffffff)) : timeout_ms_;
        // Raised under the lock that guarded the endpoint check, so Shutdown either counts this
        // exchange or has already cleared the endpoint.
        ++in_flight_;
    }
    const oxa::result_t rc =
        cloud_loopback::Exchange(endpoint.c_str(), service, payload, size, timeout, kAnswerLimit, answer, abort_[0]);
    {
        std::lock_guard lock(mutex_);
        --in_flight_;
    }
    idle_.notify_all();
    return rc;
}

}  // namespace dwc_facade
