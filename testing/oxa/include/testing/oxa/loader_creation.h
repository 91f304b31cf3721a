#pragma once

#include <cstdint>

#include "oxa/rtl/factory.h"

namespace vextest::oxa {

// Signature of a module's setParentObject export.
using SetParentFunction = uint32_t (*)(::oxa::IObject* object, ::oxa::IObject* parent);

// An object of the class made the way the loader module makes it: the module's factory,
// CreateInstance with interface id 0, setParentObject with the parent, then the globals record's
// address written into the interface that answers 0x69b2e844 (when the object has one and a record is
// given). Null when a step fails; `result` tells the failing step's result.
::oxa::RefPtr<::oxa::IObject> CreateAsLoader(::oxa::GetObjectFactoryFunction get_factory,
                                             SetParentFunction set_parent, ::oxa::IServiceLocator* locator,
                                             ::oxa::clsid_t clsid, ::oxa::IObject* parent,
                                             const void* globals, uint32_t* result = nullptr);

}  // namespace vextest::oxa
