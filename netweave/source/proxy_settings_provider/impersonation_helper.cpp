/*
 * Switches the calling thread to the user's identity and back through one of two host services. A
 * user impersonator is preferred and does both steps itself; otherwise the token provider supplies
 * one token for the user and one for the way back. The m_impersonated flag records that a switch
 * is in force, and it changes only after the service call succeeded. ScopedImpersonation ties the
 * pair of steps to a scope.
 */
#include "proxy_settings_provider/impersonation_helper.h"

#include "oxa/rtl/exceptions.h"
#include "oxa/system/failed_check.h"

namespace netweave {

namespace {

constexpr char kFile[] = "proxy_settings_provider/impersonation_helper";
constexpr char kSucceeded[] = "OXA_SUCCEEDED(_result)";

}  // namespace

// Both macros turn the expression into text and do not evaluate it, so tracing a failed call does
// not repeat it. They use m_tracer and therefore work only inside ImpersonationHelper.
#define NW_FAILED_CHECK_BOOL(expression) \
    oxa::FormatFailedCheck(m_tracer.get(), oxa::trace_level::Error, kFile, __LINE__, #expression, "bool", false)
#define NW_FAILED_CHECK_RESULT(expression, code) \
    oxa::FormatFailedCheck(m_tracer.get(), oxa::trace_level::Error, kFile, __LINE__, #expression, kSucceeded, code)

ImpersonationHelper::ImpersonationHelper(oxa::ITracer* tracer, IUserImpersonator* userImpersonator,
                                         ITokenProvider* tokenProvider)
    : m_tracer(tracer), m_userImpersonator(userImpersonator), m_tokenProvider(tokenProvider) {}

// Reverting comes first because it still needs the revert token, the services and the tracer.
ImpersonationHelper::~ImpersonationHelper() {
    if (m_impersonated) (void)RevertToSelf();
    m_revertToken.Reset();
    m_tokenProvider.Reset();
    m_userImpersonator.Reset();
    m_tracer.Reset();
}

// Calls do not nest: a second one is traced, returns NoError and changes nothing, and a single
// revert undoes both.
oxa::result_t ImpersonationHelper::Impersonate() {
    if (m_impersonated) {
        NW_FAILED_CHECK_BOOL(!m_impersonated);
        return oxa::result::NoError;
    }
    if (m_userImpersonator) {
        const oxa::result_t rc = m_userImpersonator->Impersonate();
        if (oxa::Failed(rc)) {
            NW_FAILED_CHECK_RESULT(m_userImpersonator->Impersonate(), rc);
            return rc;
        }
        m_impersonated = true;
        return oxa::result::NoError;
    }
    if (!m_tokenProvider) return oxa::result::False;

    oxa::RefPtr<IImpersonationToken> impersonateToken;
    oxa::result_t rc = m_tokenProvider->CreateUserToken(impersonateToken.Out());
    if (oxa::Failed(rc)) {
        NW_FAILED_CHECK_RESULT(m_tokenProvider->CreateUserToken(impersonateToken.Ref()), rc);
        return rc;
    }
    // The token for the way back is obtained before the thread changes identity, so a failure here
    // leaves the thread as it was.
    oxa::RefPtr<IImpersonationToken> revertToken;
    rc = m_tokenProvider->CreateRevertToSelfToken(revertToken.Out());
    if (oxa::Failed(rc)) {
        NW_FAILED_CHECK_RESULT(m_tokenProvider->CreateRevertToSelfToken(revertToken.Ref()), rc);
        return rc;
    }
    rc = impersonateToken->Impersonate();
    if (oxa::Failed(rc)) {
        NW_FAILED_CHECK_RESULT(impersonateToken->Impersonate(), rc);
        return rc;
    }
    m_revertToken = std::move(revertToken);
    m_impersonated = true;
    return oxa::result::NoError;
}

oxa::result_t ImpersonationHelper::RevertToSelf() {
    if (!m_userImpersonator && !m_tokenProvider) return oxa::result::False;
    if (!m_impersonated) {
        NW_FAILED_CHECK_BOOL(m_impersonated);
        return oxa::result::NoError;
    }
    return Revert();
}

// On failure the flag stays set, so the destructor makes another attempt. A missing revert token
// counts as InvalidState.
oxa::result_t ImpersonationHelper::Revert() {
    oxa::result_t rc = oxa::result::NoError;
    if (m_userImpersonator) {
        rc = m_userImpersonator->Revert();
        if (oxa::Failed(rc)) NW_FAILED_CHECK_RESULT(m_userImpersonator->Revert(), rc);
    } else if (m_tokenProvider) {
        rc = m_revertToken ? m_revertToken->Impersonate() : oxa::result::InvalidState;
        if (oxa::Failed(rc)) NW_FAILED_CHECK_RESULT(m_revertToken->Impersonate(), rc);
    }
    if (oxa::Failed(rc)) return rc;
    m_impersonated = false;
    return oxa::result::NoError;
}

ScopedImpersonation::ScopedImpersonation(ImpersonationHelper& helper) : helper_(helper) {
    const oxa::result_t rc = helper_.Impersonate();
    if (oxa::Failed(rc)) throw oxa::CheckResultFailedException(kFile, __LINE__, rc);
}

ScopedImpersonation::~ScopedImpersonation() {
    // The scope's body may already have reverted; asking first avoids tracing a failed check for
    // that.
    if (helper_.impersonated()) (void)helper_.RevertToSelf();
}

}  // namespace netweave
