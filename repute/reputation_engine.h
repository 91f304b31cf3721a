#pragma once

// The reputation engine: its two subject parsers turn a check's subjects into the entries of one
// cloud request, which goes out through the host's cloud-client facade; the answer becomes the
// verdict. Nothing of a check stays in the engine, so checks run on several threads at once.

#include "IReputationEngine.h"
#include "cloud_client/IDwcClientFacade.h"
#include "data_interfaces.h"
#include "oxa/rtl/service_strategy.h"

namespace repute {

class ReputationEngine : public IReputationEngine, public oxa::ObjectRootEx<oxa::StoreServiceStrategy> {
public:
    using Interfaces = oxa::Interfaces<IReputationEngine>;

    explicit ReputationEngine(oxa::IServiceLocator* locator);
    ~ReputationEngine();

    oxa::result_t Init(const ReputationRequestParams* params) override;
    oxa::result_t Check(const oxa::vector_t<ReputationSubject>& subjects, int32_t timeout, int32_t* verdict) override;

    // Sends nothing yet.
    oxa::result_t SendStatistics(data::IDwcHelper* helper);

private:
    oxa::result_t InitExternalInterfaces();
    oxa::result_t RunCheck(const oxa::vector_t<ReputationSubject>& subjects, int32_t timeout, int32_t* verdict);

    oxa::RefPtr<oxa::IServiceLocator> locator_;
    oxa::RefPtr<IDwcClientFacade> facade_;
    oxa::vector_t<oxa::RefPtr<data::IRequestParser>> parsers_;
    bool initialised_ = false;
    ReputationRequestParams params_{};
};

// The engine's factory: one static object whose counting does nothing.
oxa::result_t GetReputationEngineFactory(oxa::IServiceLocator* locator, oxa::IObjectFactory** factory);

}  // namespace repute
