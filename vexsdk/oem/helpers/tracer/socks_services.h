#pragma once

// The three service references both socks keep, each taken from the locator they wrap.

#include "oxa/rtl/conversion.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/object.h"

namespace oem::helpers::detail {

class SocksServices {
public:
    explicit SocksServices(oxa::IServiceLocator* locator) : locator_(locator) {
        Take(allocator_);
        Take(tracer_);
    }

protected:
    template <typename T>
    void Take(oxa::RefPtr<T>& out) {
        const oxa::result_t rc = oxa::GetService(locator_.get(), out);
        if (oxa::Failed(rc) || !out) throw oxa::GetInterfaceException(T::iid, __FILE__, __LINE__, rc);
    }

    oxa::RefPtr<oxa::IServiceLocator> locator_;
    oxa::RefPtr<oxa::IAllocator> allocator_;
    oxa::RefPtr<oxa::ITracer> tracer_;
};

// A new object of the shell, or oxa::SystemException with the traced failure's code and `message`.
template <typename Shell>
Shell* NewSocks(oxa::IServiceLocator* locator, const char* message) {
    try {
        return new Shell(locator);
    } catch (...) {
        const oxa::result_t rc = oxa::TraceCurrentExceptionVia(locator, "Exception during object construction: ");
        throw oxa::SystemException(__FILE__, __LINE__, rc, oxa::ToU16String(message));
    }
}

}  // namespace oem::helpers::detail
