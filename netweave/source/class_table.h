#pragma once

// The module's class table: eight lookup groups asked in a fixed order, each recognising one or two
// class ids and answering NotImplemented for every other one.

#include "oxa/rtl/object.h"

namespace netweave {

using GroupFunction = oxa::result_t (*)(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                        oxa::IObjectFactory** out);

oxa::result_t GetUrlNormalizerClassFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                           oxa::IObjectFactory** out);
oxa::result_t GetSystemResolverClassFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                            oxa::IObjectFactory** out);
oxa::result_t GetHttpClientClassFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                        oxa::IObjectFactory** out);
oxa::result_t GetResolverServiceClassFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                             oxa::IObjectFactory** out);
oxa::result_t GetSecureLogicClassFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                         oxa::IObjectFactory** out);
oxa::result_t GetProxyClassFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid, oxa::IObjectFactory** out);
oxa::result_t GetUserImpersonatorClassFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                              oxa::IObjectFactory** out);
oxa::result_t GetTokenProviderClassFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                           oxa::IObjectFactory** out);

// The body of oxaGetObjectFactory: the first answer that is not NotImplemented.
oxa::result_t GetObjectFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid, oxa::IObjectFactory** out);

// Creation of one class's object, as a ClassFactory runs it: (locator, out new object with one
// reference) -> result code.
using CreateFunction = oxa::result_t (*)(oxa::IServiceLocator* locator, oxa::IObject** out);

// A new ClassFactory for the class into *out; failures are traced through the locator's tracer.
oxa::result_t MakeClassFactory(oxa::IServiceLocator* locator, CreateFunction create, oxa::IObjectFactory** out);

// Test seam: while set, making a ClassFactory fails as an exhausted heap would.
void FailClassFactoryAllocationForTesting(bool fail);

}  // namespace netweave
