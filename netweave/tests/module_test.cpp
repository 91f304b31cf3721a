// libnetweave from dist: its exports, its class table and its live-object count; then the class
// table's failure path in process.

#include <gtest/gtest.h>

#include "class_table.h"
#include "netweave/module_classes.h"
#include "testing/netweave/host.h"
#include "testing/oxa_module.h"

namespace netweave {
namespace {

using vextest::netweave::Host;

// Loads the built library from the dist directory, so these tests see its real exports and its own
// live-object count, apart from the classes linked into the test program.
class NetweaveModule : public vextest::OxaModule {
public:
    NetweaveModule() : OxaModule(std::string(VEX_DIST_DIR) + "/libnetweave.so") {}
};

TEST(NetweaveModuleTest, ExportsTheTwoEntryPointsOnly) {
    Host host;
    NetweaveModule module;
    // Loading the module must not take a service from the host.
    EXPECT_EQ(host.locator.handed_out(), 0u);
    EXPECT_EQ(vextest::ExportedSymbols(module.module_.path()),
              (std::vector<std::string>{"oxaCanUnloadModule", "oxaGetObjectFactory"}));
    EXPECT_EQ(module.can_unload_(), 0u);
}

// Rows of the classes whose groups are still to come change as those groups land.
TEST(NetweaveModuleTest, AnswersNotImplementedForClassesItDoesNotServe) {
    Host host;
    NetweaveModule module;
    for (oxa::clsid_t clsid : {0u, classes::UrlNormalizer, classes::ProxyDetector, classes::ProxySettingsProvider,
                               classes::UserImpersonatorStub, classes::TokenProviderStub}) {
        // The pointer starts out as a value other than null, so the null below proves that the
        // failing call wrote it. The same trick is used for the view of an unknown interface
        // further down.
        oxa::IObjectFactory* factory = reinterpret_cast<oxa::IObjectFactory*>(1);
        EXPECT_EQ(module.get_factory_(&host.locator, clsid, &factory), 0x80000043u) << std::hex << clsid;
        EXPECT_EQ(factory, nullptr);
    }
    EXPECT_EQ(module.can_unload_(), 0u);
}

TEST(NetweaveModuleTest, HttpClientFactoryLookupsGiveANewFactoryEachAndCountIt) {
    Host host;
    NetweaveModule module;
    for (oxa::clsid_t clsid : {classes::HttpClientFactory, classes::HttpClientFactoryWithSettings}) {
        oxa::RefPtr<oxa::IObjectFactory> first;
        oxa::RefPtr<oxa::IObjectFactory> second;
        ASSERT_EQ(module.get_factory_(&host.locator, clsid, first.Out()), 0u);
        ASSERT_EQ(module.get_factory_(&host.locator, clsid, second.Out()), 0u);
        EXPECT_NE(first.get(), second.get());
        // The answer is a yes or no and not a number of objects: it is 1 with two factories alive,
        // still 1 after the first is released, and 0 once the second is gone.
        EXPECT_EQ(module.can_unload_(), 1u);
        for (oxa::iid_t id : {0u, 0x80077a33u}) {
            void* view = nullptr;
            EXPECT_EQ(first->QueryInterface(id, &view), 0);
            EXPECT_EQ(view, first.get());
            // A successful query adds a reference, which has to be given back here, or the module
            // would still count a live object at the end of the loop.
            if (view) first->Release();
        }
        void* none = reinterpret_cast<void*>(1);
        EXPECT_EQ(first->QueryInterface(0x84b5bc07, &none), oxa::result::InterfaceNotSupported);
        EXPECT_EQ(none, nullptr);
        first.Reset();
        EXPECT_EQ(module.can_unload_(), 1u);
        second.Reset();
        EXPECT_EQ(module.can_unload_(), 0u);
    }
    // Services that the factories took from the host's locator must have been returned with them.
    EXPECT_EQ(host.locator.handed_out(), 0u);
}

TEST(NetweaveClassTable, AFailedClassFactoryAllocationIsTracedAndMapped) {
    Host host;
    FailClassFactoryAllocationForTesting(true);
    oxa::IObjectFactory* factory = reinterpret_cast<oxa::IObjectFactory*>(1);
    const oxa::result_t rc = GetObjectFactory(&host.locator, classes::HttpClientFactory, &factory);
    // The switch is reset right after the one call it is meant for, before the checks, so it
    // cannot spill over into other tests.
    FailClassFactoryAllocationForTesting(false);
    EXPECT_EQ(rc, oxa::result::OutOfMemory);
    EXPECT_EQ(factory, nullptr);  // as the groups before it answered
    const auto lines = host.tracer.texts();
    ASSERT_EQ(lines.size(), 1u);
    // The failure travels as an exception inside GetObjectFactory and leaves as a result code;
    // just the start of the traced text is fixed, since the rest depends on the exception.
    EXPECT_EQ(lines[0].rfind("Exception during object construction: ", 0), 0u) << lines[0];
    EXPECT_EQ(oxa::CanUnloadModule(), 0u);
}

}  // namespace
}  // namespace netweave
