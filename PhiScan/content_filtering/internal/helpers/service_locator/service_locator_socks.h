#pragma once

// A service locator that hands out its own tracer in place of the host's and forwards every other
// request to the host locator.

#include "oxa/rtl/object.h"
#include "oxa/rtl/object_impl.h"
#include "oxa/rtl/service_strategy.h"

namespace cf {

template <typename I>
class ServiceLocatorSocks;

template <>
class ServiceLocatorSocks<oxa::ITracer> : public oxa::IServiceLocator,
                                          public oxa::ObjectRootEx<oxa::StoreServiceStrategy>,
                                          public oxa::NonCopyable {
public:
    using Interfaces = oxa::Interfaces<oxa::IServiceLocator>;

    explicit ServiceLocatorSocks(oxa::IServiceLocator* host) : ObjectRootEx(host) {}

    // Null host or tracer: LogicError.
    static oxa::RefPtr<oxa::IServiceLocator> Create(oxa::IServiceLocator* host, oxa::ITracer* tracer);

    oxa::result_t GetInterface(oxa::iid_t id, oxa::clsid_t clsid, void** out) override;

private:
    oxa::RefPtr<oxa::ITracer> tracer_;
};

// The locator of the service factory: the host's, with a tracer that prefixes every line with
// "anti_phishing_service" and a tab. A null host throws oxa::CheckFailedException.
oxa::RefPtr<oxa::IServiceLocator> CreateFactoryLocator(oxa::IServiceLocator* host);

constexpr char kModuleTracePrefix[] = "anti_phishing_service";

}  // namespace cf
