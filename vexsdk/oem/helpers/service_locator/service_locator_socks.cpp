/*
 * Puts a wrapper around a service locator that substitutes one tracer. Requests for ITracer get
 * the replacement, requests for IServiceLocator get the wrapped locator, and all others are
 * forwarded unchanged. Create is the way in: it demands both arguments, builds the wrapper and
 * binds the tracer before handing it out.
 */
#include "oem/helpers/service_locator/service_locator_socks.h"

#include <string>

#include "../tracer/socks_services.h"
#include "oem/helpers/logic_error.h"
#include "oxa/rtl/object_impl.h"

namespace oem::helpers {
namespace {

class ServiceLocatorSocksImpl : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                                public detail::SocksServices,
                                public oxa::IServiceLocator {
public:
    using Interfaces = oxa::Interfaces<oxa::IServiceLocator>;

    explicit ServiceLocatorSocksImpl(oxa::IServiceLocator* locator) : SocksServices(locator) {}
    // Must run before the first tracer request, because GetInterface uses the replacement without
    // a null check.
    void Bind(oxa::ITracer* tracer) { replacement_.Reset(tracer); }

    oxa::result_t GetInterface(oxa::iid_t id, oxa::clsid_t key, void** out) override {
        if (!out) return oxa::result::InvalidArgument;
        oxa::IObject* answer = nullptr;
        if (id == oxa::ITracer::iid) {
            answer = replacement_.get();
        } else if (id == oxa::IServiceLocator::iid) {
            // The wrapped locator, so that a component asking it for the tracer gets the plain one.
            answer = locator_.get();
        } else {
            // Only forwarded requests use key; the two answered here ignore it.
            return locator_->GetInterface(id, key, out);
        }
        // The caller receives a reference of its own and has to release it.
        answer->AddRef();
        *out = answer;
        return oxa::result::NoError;
    }

private:
    oxa::RefPtr<oxa::ITracer> replacement_;
};

}  // namespace

oxa::RefPtr<oxa::IServiceLocator> ServiceLocatorSocks::Create(oxa::IServiceLocator* locator, oxa::ITracer* tracer) {
    if (!locator) {
        OEM_HELPERS_THROW_LOGIC_ERROR(0x80000046u, std::string("ServiceLocatorSocks::Create(): service locator requiered"));
    }
    if (!tracer) {
        OEM_HELPERS_THROW_LOGIC_ERROR(
            0x80000046u, std::string("ServiceLocatorSocks::Create(): what is these socks about without interface?"));
    }
    using Shell = oxa::Object<ServiceLocatorSocksImpl>;
    // Held as the concrete type first, since Bind is not part of IServiceLocator.
    auto object = oxa::RefPtr<Shell>::Adopt(
        detail::NewSocks<Shell>(locator, "ServiceLocatorSocks::Create(): failed to create an object"));
    object->Bind(tracer);
    return oxa::RefPtr<oxa::IServiceLocator>(object.get());
}

}  // namespace oem::helpers
