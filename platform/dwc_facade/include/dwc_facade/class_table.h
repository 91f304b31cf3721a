#pragma once

// The thirteen classes a cloud-client facade module serves, shared by the shipped facade and the
// recording one of the tests: eight of them are plain objects, the other five the module supplies.

#include <utility>

#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/factory.h"
#include "oxa/rtl/object_impl.h"

namespace dwc_facade {

using CreateFunction = oxa::result_t (*)(oxa::IServiceLocator* locator, oxa::IObject** out);

struct WorkingClasses {
    CreateFunction cloud_client;     // 0x0f278645
    CreateFunction url_reputation;   // 0x2af01c8c
    CreateFunction permissions;      // 0xc9801b67
    CreateFunction statistics;       // 0x54c65c74
    CreateFunction client_facade;    // 0x70b61075
};

// A factory for each class of the table (its CreateInstance answers the class's interfaces and
// 0), 0x80000043 and none for any other class.
oxa::result_t GetObjectFactory(const WorkingClasses& classes, oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                               oxa::IObjectFactory** out);

// A factory whose objects come from `create`, or, when it is null, are plain objects answering
// `plain_id` and 0.
oxa::result_t MakeFactory(oxa::IServiceLocator* locator, CreateFunction create, oxa::iid_t plain_id,
                          oxa::IObjectFactory** out);

// `T` made with `args`, handed out with one reference; an exception becomes its traced code.
template <typename Impl, typename... Args>
oxa::result_t MakeObject(oxa::IServiceLocator* locator, oxa::IObject** out, Args&&... args) {
    *out = nullptr;
    oxa::Object<Impl>* object = nullptr;
    try {
        object = new oxa::Object<Impl>(std::forward<Args>(args)...);
    } catch (...) {
        return oxa::TraceCurrentExceptionVia(locator, oxa::kConstructionFailedPrefix);
    }
    const oxa::result_t rc = object->QueryInterface(0, reinterpret_cast<void**>(out));
    object->Release();
    return rc;
}

}  // namespace dwc_facade
