/*
 * Wraps a host service locator so that a request for the tracer gets a substitute, a request for
 * the locator interface gets the host itself, and other requests go to the host unchanged.
 * CreateFactoryLocator first builds the prefixing tracer over the host's own and then the locator
 * over both. The tracer is attached only after construction, so Create is the way to a usable
 * object.
 */
#include "internal/helpers/service_locator/service_locator_socks.h"

#include "internal/helpers/exception/logic_error.h"
#include "internal/helpers/tracer/tracer_socks.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/factory.h"

namespace cf {

oxa::RefPtr<oxa::IServiceLocator> ServiceLocatorSocks<oxa::ITracer>::Create(oxa::IServiceLocator* host,
                                                                            oxa::ITracer* tracer) {
    if (!host) {
        helpers::ThrowLogicError("ServiceLocatorSocks::Create(): service locator requiered",
                                 oxa::result::InvalidArgument, "Create", __FILE__, __LINE__);
    }
    if (!tracer) {
        helpers::ThrowLogicError("ServiceLocatorSocks::Create(): what is these socks about without interface?",
                                 oxa::result::InvalidArgument, "Create", __FILE__, __LINE__);
    }
    oxa::RefPtr<ServiceLocatorSocks> socks;
    try {
        socks = oxa::RefPtr<ServiceLocatorSocks>::Adopt(
            new oxa::Object<ServiceLocatorSocks, oxa::SimpleObjectFactory>(host));
    } catch (...) {
        const oxa::result_t code = oxa::TraceCurrentExceptionVia(host, oxa::kConstructionFailedPrefix);
        throw oxa::SystemException(__FILE__, __LINE__, code,
                                   oxa::u16string_t(u"ServiceLocatorSocks::Create(): failed to create an object"));
    }
    socks->tracer_.Reset(tracer);
    return oxa::RefPtr<oxa::IServiceLocator>(socks.get());
}

oxa::result_t ServiceLocatorSocks<oxa::ITracer>::GetInterface(oxa::iid_t id, oxa::clsid_t clsid, void** out) {
    if (!out) return oxa::result::InvalidArgument;
    // The id alone decides; clsid is ignored. The added reference belongs to the caller.
    if (id == oxa::ITracer::iid) {
        tracer_->AddRef();
        *out = tracer_.get();
        return oxa::result::NoError;
    }
    oxa::IServiceLocator* host = GetServiceLocator();
    if (id == oxa::IServiceLocator::iid) {
        // The caller leaves the wrapper here: a tracer requested through this result is the
        // host's, without the prefix.
        host->AddRef();
        *out = host;
        return oxa::result::NoError;
    }
    return host->GetInterface(id, clsid, out);
}

oxa::RefPtr<oxa::IServiceLocator> CreateFactoryLocator(oxa::IServiceLocator* host) {
    // Checked before the two Create calls, so a null host gives CheckFailedException and not the
    // LogicError that ServiceLocatorSocks::Create throws.
    if (!host) throw oxa::CheckFailedException(__FILE__, __LINE__);
    const oxa::RefPtr<oxa::ITracer> socks = TracerSocks::Create(host, kModuleTracePrefix, '\t');
    return ServiceLocatorSocks<oxa::ITracer>::Create(host, socks.get());
}

}  // namespace cf
