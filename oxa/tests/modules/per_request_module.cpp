// A module whose factory is a new heap object for every request.
#include "oxa/rtl/factory.h"
#include "oxa/rtl/service_strategy.h"
#include "test_value.h"
#include "vex_export.h"

namespace {

class TestValue : public oxa::ObjectRootEx<oxa::FullServiceStrategy>, public ITestValue {
public:
    using Interfaces = oxa::Interfaces<ITestValue>;
    explicit TestValue(oxa::IServiceLocator* locator) : ObjectRootEx(locator) {}
    int Value() override { return 1; }
};

oxa::result_t HandOutValue(oxa::IServiceLocator* locator, oxa::IObjectFactory** out) {
    return oxa::HandOutFactory<oxa::GenericObjectFactory<TestValue>>(locator, out);
}

const oxa::ClassEntry kClasses[] = {{kPerRequestFactoryClass, HandOutValue}};

}  // namespace

VEX_EXPORT_C uint32_t oxaGetObjectFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                          oxa::IObjectFactory** out) {
    return oxa::GetObjectFactoryFromTable(kClasses, locator, clsid, out);
}

VEX_EXPORT_C uint32_t oxaCanUnloadModule() { return oxa::CanUnloadModule(); }

// The address of a function of this module, for module path lookups.
VEX_EXPORT_C void* oxa_test_module_address() { return reinterpret_cast<void*>(&oxaCanUnloadModule); }
