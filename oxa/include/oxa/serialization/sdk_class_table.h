#pragma once

// The classes the SDK library carries itself, handed out by class id as a module entry would:
// serializers and their services, the text tree and XML storages, the keyed object store and the
// values-free adapter. Not exported; the SDK's service maker takes it as the library's own module
// function.

#include "oxa/rtl/object.h"

namespace oxa {

// The contract of oxaGetObjectFactory: an unknown class id gives NotImplemented and null.
uint32_t GetSdkObjectFactory(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out);

}  // namespace oxa
