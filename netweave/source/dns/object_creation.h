#pragma once

// How the module's resolver and cache objects are made: memory from the locator's allocator,
// construction, an initialisation step that may fail, then the query for the caller's interface.

#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/factory.h"
#include "oxa/rtl/object.h"

namespace netweave::dns {

// "Failed to construct object; result = " and the code in hexadecimal, at level 300 through the
// locator's tracer (none: nothing is written).
void TraceConstructionFailure(oxa::IServiceLocator* locator, oxa::result_t code);

enum class InitFailure { kTraced, kSilent };

// Impl has `oxa::result_t Initialize()`. A construction exception is traced with the
// construction prefix and mapped; a failed initialisation releases the object.
template <typename Impl, typename... Args>
oxa::result_t CreateInitialized(oxa::IServiceLocator* locator, oxa::iid_t id, void** out, InitFailure on_failure,
                                Args&&... args) {
    *out = nullptr;
    oxa::RefPtr<oxa::IAllocator> allocator;
    const oxa::result_t got = oxa::GetService(locator, allocator);
    if (oxa::Failed(got)) return got;
    if (!allocator) return oxa::result::Unexpected;
    oxa::Object<Impl, oxa::LocatorObjectFactory>* object = nullptr;
    try {
        object = oxa::NewLocatorObject<Impl>(allocator.get(), locator, std::forward<Args>(args)...);
    } catch (...) {
        return oxa::TraceCurrentExceptionVia(locator, oxa::kConstructionFailedPrefix);
    }
    allocator.Reset();
    oxa::result_t rc;
    try {
        rc = object->Initialize();
    } catch (...) {
        rc = oxa::TraceCurrentExceptionVia(locator, oxa::kConstructionFailedPrefix);
    }
    if (oxa::Failed(rc)) {
        if (on_failure == InitFailure::kTraced) TraceConstructionFailure(locator, rc);
        object->Release();
        return rc;
    }
    const oxa::result_t query = object->QueryInterface(id, out);
    object->Release();
    return query;
}

}  // namespace netweave::dns
