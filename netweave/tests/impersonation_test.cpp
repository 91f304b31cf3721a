/*
 * Drives ImpersonationHelper through its two sources, a user impersonator and a token provider,
 * each of which may be null. The helper takes on the user's identity in Impersonate and gives it
 * back through a revert call or, if still impersonating, in its destructor. The fakes count calls,
 * live tokens and references, and the tracer collects failed checks, so a test judges the helper
 * by its return values, by these counts and by the trace. Several tests close an inner block
 * first, because references are to be gone only once the helper is destroyed.
 */
#include "proxy_settings_provider/impersonation_helper.h"

#include <gtest/gtest.h>

#include "testing/netweave/host.h"

namespace netweave {
namespace {

using vextest::netweave::FakeTokenProvider;
using vextest::netweave::FakeUserImpersonator;
using vextest::oxa::RecordingTracer;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// With neither service given, both calls answer False, which is no failure here, so nothing is
// traced. The tracer's references are read after the block, when the helper has let go of it.
TEST(ImpersonationHelper, WithoutServicesDoesNothingAndSaysSo) {
    RecordingTracer tracer;
    {
        ImpersonationHelper helper(&tracer, nullptr, nullptr);
        EXPECT_EQ(helper.Impersonate(), oxa::result::False);
        EXPECT_EQ(helper.RevertToSelf(), oxa::result::False);
    }
    EXPECT_TRUE(tracer.lines().empty());
    EXPECT_EQ(tracer.references(), 0);
}

TEST(ImpersonationHelper, ReportsMisuseOfAUserImpersonatorAsFailedChecks) {
    RecordingTracer tracer;
    FakeUserImpersonator user;
    {
        ImpersonationHelper helper(&tracer, &user, nullptr);
        EXPECT_EQ(helper.Impersonate(), 0);
        // The repeated call still returns 0; the misuse shows in the trace alone, and the fake
        // counts one impersonation at the end. The second RevertToSelf below behaves the same way.
        EXPECT_EQ(helper.Impersonate(), 0);
        ASSERT_EQ(tracer.lines().size(), 1u);
        const auto first = tracer.lines()[0];
        EXPECT_EQ(first.level, 300);
        // rfind with position 0 can match only at the start, so this asks whether the line begins
        // with the path.
        EXPECT_EQ(first.text.rfind("proxy_settings_provider/impersonation_helper:", 0), 0u) << first.text;
        EXPECT_TRUE(Contains(first.text, "(!m_impersonated),(bool) failed: result = 0")) << first.text;
        EXPECT_EQ(helper.RevertToSelf(), 0);
        EXPECT_EQ(helper.RevertToSelf(), 0);
        ASSERT_EQ(tracer.lines().size(), 2u);
        EXPECT_TRUE(Contains(tracer.lines()[1].text, "(m_impersonated),(bool) failed: result = 0"));
    }
    EXPECT_EQ(user.impersonations, 1);
    EXPECT_EQ(user.reverts, 1);
    EXPECT_EQ(user.references(), 0);
}

TEST(ImpersonationHelper, AFailingRevertTokenIsReturnedAndTheUserTokenReleased) {
    RecordingTracer tracer;
    FakeTokenProvider tokens;
    tokens.revert_token_result = oxa::result::AccessDenied;
    ImpersonationHelper helper(&tracer, nullptr, &tokens);
    EXPECT_EQ(helper.Impersonate(), oxa::result::AccessDenied);
    EXPECT_FALSE(helper.impersonated());
    // The helper is still alive here, so a count of 0 shows that the failing Impersonate itself
    // released the user token and did not leave it to the destructor.
    EXPECT_EQ(tokens.live, 0);
    ASSERT_EQ(tracer.lines().size(), 1u);
    const std::string line = tracer.lines()[0].text;
    // The traced line quotes the expression that failed and gives its result in hex; AccessDenied
    // is 0x80000045.
    EXPECT_TRUE(Contains(line, "m_tokenProvider->CreateRevertToSelfToken(revertToken.Ref())")) << line;
    EXPECT_TRUE(Contains(line, "0x80000045")) << line;
}

TEST(ImpersonationHelper, TokensImpersonateAndADyingHelperRevertsFirst) {
    FakeTokenProvider tokens;
    {
        // The tracer is null in both halves of this test, so the helper has to work without one.
        ImpersonationHelper helper(nullptr, nullptr, &tokens);
        EXPECT_EQ(helper.Impersonate(), 0);
        EXPECT_EQ(tokens.live, 1);  // the revert token is kept
    }
    EXPECT_EQ(tokens.taken, (std::vector<std::string>{"user", "self"}));
    EXPECT_EQ(tokens.live, 0);
    EXPECT_EQ(tokens.references(), 0);

    FakeUserImpersonator user;
    {
        ImpersonationHelper helper(nullptr, &user, nullptr);
        EXPECT_EQ(helper.Impersonate(), 0);
    }
    // No revert was called in the block, so the one counted here comes from the destructor.
    EXPECT_EQ(user.reverts, 1);
}

TEST(ImpersonationHelper, AFailedRevertKeepsImpersonatingForALaterAttempt) {
    RecordingTracer tracer;
    FakeUserImpersonator user;
    user.revert_result = oxa::result::AccessDenied;
    ImpersonationHelper helper(&tracer, &user, nullptr);
    ASSERT_EQ(helper.Impersonate(), 0);
    EXPECT_EQ(helper.RevertToSelf(), oxa::result::AccessDenied);
    // The flag stays set after the failure; clearing it would leave the thread impersonated with
    // no later revert to undo it. Once the fake succeeds again, Revert returns 0 and clears it.
    EXPECT_TRUE(helper.impersonated());
    EXPECT_TRUE(Contains(tracer.texts().back(), "(m_userImpersonator->Revert()),(OXA_SUCCEEDED(_result)) failed: "
                                                "result = 0x80000045"));
    user.revert_result = 0;
    EXPECT_EQ(helper.Revert(), 0);
    EXPECT_FALSE(helper.impersonated());
}

}  // namespace
}  // namespace netweave
