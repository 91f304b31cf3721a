#pragma once

// Lets a worker thread act as the interactive user while it connects, and return to its own
// context afterwards. Without a host service it does nothing and says so with 1.

#include "netweave/impersonation_services.h"
#include "oxa/rtl/object.h"

namespace netweave {

class ImpersonationHelper : oxa::NonCopyable {
public:
    ImpersonationHelper(oxa::ITracer* tracer, IUserImpersonator* userImpersonator, ITokenProvider* tokenProvider);
    ~ImpersonationHelper();

    oxa::result_t Impersonate();
    oxa::result_t RevertToSelf();
    // The revert step alone, for a caller that knows an impersonation is in force.
    oxa::result_t Revert();

    bool impersonated() const { return m_impersonated; }

private:
    oxa::RefPtr<oxa::ITracer> m_tracer;
    bool m_impersonated = false;
    oxa::RefPtr<IUserImpersonator> m_userImpersonator;
    oxa::RefPtr<ITokenProvider> m_tokenProvider;
    oxa::RefPtr<IImpersonationToken> m_revertToken;
};

// Impersonates for the life of the scope; throws oxa::CheckResultFailedException when that fails.
class ScopedImpersonation : oxa::NonCopyable {
public:
    explicit ScopedImpersonation(ImpersonationHelper& helper);
    ~ScopedImpersonation();

private:
    ImpersonationHelper& helper_;
};

}  // namespace netweave
