#pragma once

// The network module's test host and fakes of the host services it asks for.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "netweave/IProxySettingsProvider.h"
#include "netweave/impersonation_services.h"
#include "ps/IProxySettingsProvider.h"
#include "testing/oxa/counting_allocator.h"
#include "testing/oxa/host_object.h"
#include "testing/oxa/recording_tracer.h"
#include "testing/oxa/test_locator.h"

namespace vextest::netweave {

struct Host {
    Host() {
        locator.Provide(::oxa::IAllocator::iid, &allocator);
        locator.Provide(::oxa::ITracer::iid, &tracer);
    }
    ::vextest::oxa::CountingAllocator allocator;
    ::vextest::oxa::RecordingTracer tracer;
    ::vextest::oxa::TestServiceLocator locator;
};

// ---- Impersonation ----

// Counts its calls; each answers the code set for it.
class FakeUserImpersonator : public ::vextest::oxa::HostObject<::netweave::IUserImpersonator> {
public:
    ::oxa::result_t Impersonate() override;
    ::oxa::result_t Revert() override;

    ::oxa::result_t impersonate_result = 0;
    ::oxa::result_t revert_result = 0;
    int impersonations = 0;
    int reverts = 0;
};

// Tokens the provider hands out; `live` counts those not yet released.
class FakeTokenProvider : public ::vextest::oxa::HostObject<::netweave::ITokenProvider> {
public:
    ::oxa::result_t CreateUserToken(::netweave::IImpersonationToken** token) override;
    ::oxa::result_t Reserved1() override { return ::oxa::result::NotSupported; }
    ::oxa::result_t Reserved2() override { return ::oxa::result::NotSupported; }
    ::oxa::result_t CreateRevertToSelfToken(::netweave::IImpersonationToken** token) override;

    ::oxa::result_t user_token_result = 0;
    ::oxa::result_t revert_token_result = 0;
    ::oxa::result_t token_result = 0;  // what a token's Impersonate answers
    std::atomic<int> live{0};
    // Which token was taken on last: "user" or "self".
    std::vector<std::string> taken;
};

}  // namespace vextest::netweave
