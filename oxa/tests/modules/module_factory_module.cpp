// A module with one class behind one module-level factory.
#include <atomic>

#include "oxa/rtl/factory.h"
#include "oxa/rtl/service_strategy.h"
#include "test_value.h"
#include "vex_export.h"

namespace {

// Atomic because the factory constructor may run on whatever thread asks first;
// oxa_test_factory_builds() reads the number from outside the module.
std::atomic<int> g_factory_builds{0};

class TestValue : public oxa::ObjectRootEx<oxa::StoreServiceStrategy>, public ITestValue {
public:
    using Interfaces = oxa::Interfaces<ITestValue>;
    explicit TestValue(oxa::IServiceLocator* locator) : ObjectRootEx(locator) {}
    int Value() override { return 2; }
};

class CountedFactory : public oxa::GenericObjectFactory<TestValue> {
public:
    // Each construction adds one, so the count separates one shared factory, which leaves it at 1
    // after many requests, from a factory built anew per request.
    CountedFactory() { ++g_factory_builds; }
};

oxa::result_t HandOutValue(oxa::IServiceLocator* locator, oxa::IObjectFactory** out) {
    // The helper receives the factory's type and not an object, so construction, and with it the
    // count, happens inside the helper.
    return oxa::HandOutAutoFactory<CountedFactory>(locator, out);
}

const oxa::ClassEntry kClasses[] = {{kModuleFactoryClass, HandOutValue}};

}  // namespace

VEX_EXPORT_C uint32_t oxaGetObjectFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                          oxa::IObjectFactory** out) {
    return oxa::GetObjectFactoryFromTable(kClasses, locator, clsid, out);
}

VEX_EXPORT_C uint32_t oxaCanUnloadModule() { return oxa::CanUnloadModule(); }

// How often the module-level factory was built.
VEX_EXPORT_C int oxa_test_factory_builds() { return g_factory_builds.load(); }
