// A stand-in of the services library whose root locator counts the shutdown calls it receives,
// or (built with STUB_NO_SHUTDOWN) has no shutdown interface at all.
#include "oxa/rtl/factory.h"
#include "oxa/system/module_holder.h"
#include "vex_export.h"

namespace {

int* g_shutdowns = nullptr;

class Locator : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                public oxa::IServiceLocator
#ifndef STUB_NO_SHUTDOWN
    ,
                public oxa::IServiceShutdown
#endif
{
public:
#ifdef STUB_NO_SHUTDOWN
    using Interfaces = oxa::Interfaces<oxa::IServiceLocator>;
#else
    using Interfaces = oxa::Interfaces<oxa::IServiceLocator, oxa::IServiceShutdown>;
    oxa::result_t Shutdown() override {
        if (g_shutdowns) ++*g_shutdowns;
        return oxa::result::NoError;
    }
#endif
    explicit Locator(oxa::IServiceLocator*) {}
    oxa::result_t GetInterface(oxa::iid_t, oxa::clsid_t, void** out) override {
        *out = nullptr;
        return oxa::result::InterfaceNotSupported;
    }
};

const oxa::ClassEntry kClasses[] = {
    {0x27c14243, oxa::HandOutFactory<oxa::GenericObjectFactory<Locator, oxa::SimpleObjectFactory>>},
};

}  // namespace

VEX_EXPORT_C void StubCountShutdownsIn(int* counter) { g_shutdowns = counter; }

VEX_EXPORT_C uint32_t oxaGetObjectFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid, oxa::IObjectFactory** out) {
    return oxa::GetObjectFactoryFromTable(kClasses, locator, clsid, out);
}
