// A session whose host gave the cloud callbacks: the rules ask the cloud emulator and take its
// answer as their verdict.

#include <gtest/gtest.h>

#include <string>

#include "engine_harness.h"
#include "testing/cloud/cloud_emulator.h"
#include "testing/cloud/loopback_host.h"

namespace sessiontest {
namespace {

// Interpret sets 6 first, so the rules' own verdict stands unless both the sending and the
// fetching of the answer return 0. The functions above it are stubs that report no parameter, no
// URL and no addresses.
constexpr const char* kCloudRules = R"(
function ext_GetConfigParameter(name) return nil end
function ext_SafeUrl(url) return 0, -1 end
function initPqmIpsIterator() end
function getIpsForPqmCount() return 0 end
function nextReceivedIpForPqm() return nil end
function Interpret(ctx)
  ctx:SetRegister(16, 6)
  if ctx:SendToCloud(2) == 0 then
    local rc, answer = ctx:CloudGetAnswer1(0)
    if rc == 0 then ctx:SetRegister(16, answer) end
  end
end
)";

// Adds one for each log line that names the vex service.
size_t Exchanges(const vextest::CloudEmulator& emulator) {
    size_t count = 0;
    for (const std::string& line : emulator.LogLines()) count += line.find(R"("service": "vex")") != std::string::npos;
    return count;
}

// The value is placed as a JSON string, and the rules pass it on to SetRegister without converting
// it.
std::string Answer(const char* value) {
    return std::string(R"({"rules": [{"service": "vex", "action": {"response2": [{"answer_strings": {"answer1": ")") +
           value + "\"}}]}}]}";
}

TEST(CloudCheck, TheRulesTakeTheServicesAnswer) {
    EngineHarness h;
    ASSERT_EQ(h.OpenBase(kCloudRules), 0);
    vextest::CloudEmulator emulator(Answer("3"));
    vextest::LoopbackCloudHost host(emulator.endpoint());
    // The callbacks are const in the host but not in the parameters, hence the cast.
    EngineSessionParameters parameters{nullptr, nullptr, const_cast<CloudTransportCallbacks*>(host.callbacks()),
                                       nullptr, nullptr};
    void* handle = nullptr;
    ASSERT_EQ(h.engine()->SessionCreate(h.database(), &parameters, &handle), 0);
    EngineCheckOptions options{};
    options.cloud_transport_type = 1;
    options.use_cloud_verdict = 1;
    const std::string message = "Subject: s\r\n\r\nbody\r\n";
    auto check = [&]() {
        EXPECT_EQ(h.engine()->Check(nullptr, message.data(), static_cast<uint32_t>(message.size()), 1,
                                    static_cast<void**>(handle), &options, nullptr, nullptr, nullptr, nullptr),
                  0);
        EngineCheckResult* result = nullptr;
        h.engine()->GetResult(static_cast<void**>(handle), &result);
        // No expected code is -100, so a missing result fails the comparison.
        return result != nullptr ? result->code : -100;
    };
    EXPECT_EQ(check(), 1);
    // The same session checks the same message again and must see the new answer, not the earlier
    // one.
    ASSERT_TRUE(emulator.ReplaceScript(Answer("6")));
    EXPECT_EQ(check(), 0);
    // Answer 6 equals the rules' own fallback, so code 0 alone would not prove that the service
    // was asked a second time; the count does.
    EXPECT_EQ(Exchanges(emulator), 2u);
    h.engine()->SessionDestroy(static_cast<void**>(handle));

    // Without the host's callbacks the rules' own verdict stands.
    Session plain(h);
    // The options still ask for the cloud verdict, so the missing callbacks are what makes the
    // difference, and the count stays at 2.
    ASSERT_EQ(plain.Check(message, options), 0);
    EXPECT_EQ(plain.Result()->code, 0);
    EXPECT_EQ(Exchanges(emulator), 2u);
}

}  // namespace
}  // namespace sessiontest
