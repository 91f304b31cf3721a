// librepute as the SDK meets it: opened from dist with RTLD_NOW, served by its two exports, and
// checking addresses through the loopback facade against the cloud emulator.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "host.h"
#include "oxa/rtl/factory.h"
#include "testing/cloud/cloud_emulator.h"
#include "testing/cloud/dwc_facades.h"
#include "testing/oxa_module.h"

namespace repute {
namespace {

using namespace repute::testing;

// The fixture loads the built library for each test and reaches it through its exported functions,
// so objects come from the module itself and not from code linked into the test.
class ModuleTest : public ::testing::Test, protected vextest::OxaModule {
protected:
    ModuleTest() : OxaModule(std::string(VEX_DIST_DIR) + "/librepute.so") {}

    oxa::RefPtr<IReputationEngine> Engine(Host& host) {
        // The engine uses what the host's locator provides, so the host must outlive the pointer
        // returned here.
        return Create<IReputationEngine>(&host.locator, kReputationEngineClass);
    }
};

TEST_F(ModuleTest, ExportsOnlyItsEntryPoints) {
    // The whole list is compared, so one more visible symbol fails the test just as a missing one
    // does.
    EXPECT_EQ(vextest::ExportedSymbols(module_.path()),
              (std::vector<std::string>{"oxaCanUnloadModule", "oxaGetObjectFactory"}));
}

TEST_F(ModuleTest, FactoryAndLiveObjects) {
    vextest::ScriptedDwcFacade facade;
    Host host(&facade);
    oxa::IObjectFactory* first = nullptr;
    oxa::IObjectFactory* second = nullptr;
    EXPECT_EQ(get_factory_(&host.locator, kReputationEngineClass, &first), 0u);
    EXPECT_EQ(get_factory_(&host.locator, kReputationEngineClass, &second), 0u);
    ASSERT_NE(first, nullptr);
    // Both calls hand out the same factory object.
    EXPECT_EQ(first, second);
    // Starts as a valid pointer, so that the null below shows the failed call cleared it.
    oxa::IObjectFactory* other = first;
    EXPECT_EQ(get_factory_(&host.locator, 0x12345678, &other), 0x80000043u);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(can_unload_(), 0u) << "the factory is no live object";

    void* object = reinterpret_cast<void*>(0x1);
    // An unknown interface is refused, the out pointer is cleared from its marker value, and no
    // live object is left behind.
    EXPECT_EQ(first->CreateInstance(&host.locator, 0x12345678, &object), oxa::result::InterfaceNotSupported);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(can_unload_(), 0u);

    ASSERT_EQ(first->CreateInstance(&host.locator, IReputationEngine::iid, &object), 0);
    // Adopt takes over the reference that CreateInstance returned without adding another. With a
    // second reference, Reset wouldn't destroy the engine and the count below would stay at 1.
    auto engine = oxa::RefPtr<IReputationEngine>::Adopt(static_cast<IReputationEngine*>(object));
    EXPECT_EQ(can_unload_(), 1u);
    engine.Reset();
    EXPECT_EQ(can_unload_(), 0u);

    // This locator answers with the given failure code, and creating an engine has to hand that
    // code on unchanged.
    vextest::oxa::TestServiceLocator bare(oxa::result::Code(0x80004005));
    EXPECT_EQ(first->CreateInstance(&bare, IReputationEngine::iid, &object), oxa::result::Code(0x80004005));
}

TEST_F(ModuleTest, ChecksAddressesAgainstTheEmulator) {
    vextest::CloudEmulator emulator(
        R"({"reputation": {"203.0.113.66": {"verdict": 3}, "198.51.100.7": {"verdict": 1}}})");
    vextest::LoopbackDwcFacade facade(emulator.endpoint());
    Host host(&facade);
    auto engine = Engine(host);
    const ReputationRequestParams params = SdkParams();
    ASSERT_EQ(engine->Init(&params), code::kSuccess);

    int32_t verdict = -1;
    EXPECT_EQ(engine->Check(Subjects({{1, "203.0.113.66"}}), 5000, &verdict), code::kSuccess);
    EXPECT_EQ(verdict, kVerdictSpam);
    // The same variable is used again, so a clean result also shows that the earlier spam verdict
    // was overwritten.
    EXPECT_EQ(engine->Check(Subjects({{1, "198.51.100.7"}}), 5000, &verdict), code::kSuccess);
    EXPECT_EQ(verdict, kVerdictClean);

    const auto lines = emulator.LogLines();
    // One line per check, in the order of the calls. The entry is the reversed text that was sent,
    // and the address is the same with its octets turned back.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(R"("service": "vex")"), std::string::npos);
    EXPECT_NE(lines[0].find(R"({"address": "203.0.113.66", "entry": "66.113.0.203"})"), std::string::npos);
    EXPECT_NE(lines[1].find(R"({"address": "198.51.100.7", "entry": "7.100.51.198"})"), std::string::npos);
}

}  // namespace
}  // namespace repute
