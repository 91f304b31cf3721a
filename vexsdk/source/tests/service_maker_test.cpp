/*
 * Exercises how a ServiceMaker loads and holds a module and how it publishes services, with
 * registries and factories that live in the test itself. The loading tests ask the dynamic loader
 * whether a library is still mapped, so a module's lifetime can be seen from outside the class.
 * The publication tests pass a local entry function instead of loading a module. Reference counts
 * are compared with 0 once the work is done, which would show a reference that was not given back.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "common/service_maker.h"
#include "oxa/rtl/conversion.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/factory_registry.h"
#include "testing/oxa/host_object.h"
#include "testing/oxa/test_locator.h"
#include "testing/paths.h"

namespace {

using vextest::oxa::HostObject;

std::string Utf8(const oxa::u16string_t& text) {
    std::string out;
    oxa::Utf16ToUtf8Converter::Convert(text.data(), text.data() + text.size(), out);
    return out;
}

// Both calls return `answer`, which is 0 until a test changes it to make a publication fail.
class Registry : public HostObject<oxa::IServiceRegistry> {
public:
    oxa::result_t RegisterService(oxa::clsid_t, const oxa::InterfaceIdList*, oxa::IObject*) override { return answer; }
    oxa::result_t UnregisterService(oxa::clsid_t) override { return answer; }
    oxa::result_t answer = 0;
};

// Stores no factory, so a lookup ends in NotFound with a null output. What a test reads from it is
// the number of factories unregistered.
class Factories : public HostObject<oxa::IObjectFactoryRegistry> {
public:
    oxa::result_t RegisterFactory(oxa::clsid_t, oxa::IObjectFactory*) override { return 0; }
    oxa::result_t UnregisterFactory(oxa::clsid_t) override {
        ++unregistered;
        return 0;
    }
    oxa::result_t GetFactory(oxa::clsid_t, oxa::IObjectFactory** out) override {
        *out = nullptr;
        return oxa::result::NotFound;
    }
    int unregistered = 0;
};

class FailingFactory : public HostObject<oxa::IObjectFactory> {
public:
    oxa::result_t CreateInstance(oxa::IServiceLocator*, oxa::iid_t, void** out) override {
        *out = nullptr;
        return oxa::result::OutOfMemory;
    }
};
// Lives at namespace scope because Entry is a plain function and can capture nothing. Tests share
// it, so each has to leave its reference count at 0.
FailingFactory g_failing_factory;

// Knows one class, whose factory fails to create.
uint32_t Entry(oxa::IServiceLocator*, oxa::clsid_t clsid, oxa::IObjectFactory** out) {
    *out = nullptr;
    // A refusal leaves the output null, as set above, and adds no reference.
    if (clsid != 0x0ff1d94d) return static_cast<uint32_t>(oxa::result::NotImplemented);
    // This reference belongs to the caller, who has to release it; PublicationFailures checks that
    // the count is back at 0.
    g_failing_factory.AddRef();
    *out = &g_failing_factory;
    return 0;
}

class ServiceMakerTest : public ::testing::Test {
protected:
    ServiceMakerTest() {
        locator.Provide(oxa::IServiceRegistry::iid, &registry);
        locator.Provide(oxa::IObjectFactoryRegistry::iid, &factories);
    }

    // Gives the path without "lib" and ".so", which ServiceMaker adds itself: <dir>/vex_sm_entry
    // stands for <dir>/libvex_sm_entry.so.
    static std::string Module(const char* name) { return (std::filesystem::path(VEX_TEST_MODULE_DIR) / name).string(); }
    static bool Loaded(const char* name) {
        const std::string file = vextest::ModulePath(std::string("lib") + name).string();
        // RTLD_NOLOAD returns a handle only if the library is already in the process, so asking
        // doesn't load it. Such a handle still counts as a reference and is closed at once, or
        // this check would itself keep the module mapped.
        void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle) ::dlclose(handle);
        return handle != nullptr;
    }
    // Fails when `f` returns normally or when the code or the message differs. An exception of
    // another type is not caught here and goes on to the test framework.
    template <typename F>
    static void ExpectFailure(F f, oxa::result_t code, const std::string& description) {
        try {
            f();
            ADD_FAILURE() << "no exception";
        } catch (const oxa::CheckResultFailedException& e) {
            EXPECT_EQ(e.code, code);
            EXPECT_EQ(Utf8(e.message), description);
        }
    }

    // The registries are declared before the locator that is given their addresses. Members are
    // destroyed in reverse order, so the locator goes first.
    Registry registry;
    Factories factories;
    vextest::oxa::TestServiceLocator locator;
};

TEST(ServiceMakerNameTest, ModuleFileNames) {
    // The prefix goes after the last slash, not at the start of the path. An empty name still gets
    // both parts and becomes "lib.so".
    const std::pair<const char*, const char*> cases[] = {{"bundleio", "libbundleio.so"},
                                                         {"/opt/mods/bundleio", "/opt/mods/libbundleio.so"},
                                                         {"/bundleio", "/libbundleio.so"},
                                                         {"", "lib.so"}};
    for (const auto& [name, file] : cases) EXPECT_EQ(vexsdk::ServiceMaker::ModuleFileName(name), file) << name;
}

TEST_F(ServiceMakerTest, LoadFailures) {
    ExpectFailure([&] { vexsdk::ServiceMaker maker(&locator, std::string("dwc_facade")); },
                  oxa::result::UnspecifiedPlatformError,
                  "Can not load libdwc_facade.so module (you may need to add its directory to LD_LIBRARY_PATH)");
    {
        vexsdk::ServiceMaker maker(&locator);
        // The library itself loads and only its entry is missing. The call fails, yet the library
        // stays mapped until the maker is destroyed at the end of this block.
        ExpectFailure([&] { maker.LoadModule(Module("vex_sm_no_entry")); }, oxa::result::UnspecifiedPlatformError, "");
        EXPECT_EQ(maker.entry(), nullptr);
        EXPECT_TRUE(Loaded("vex_sm_no_entry"));
    }
    EXPECT_FALSE(Loaded("vex_sm_no_entry"));
    EXPECT_EQ(registry.references(), 0);
    EXPECT_EQ(locator.references(), 0);
}

TEST_F(ServiceMakerTest, HoldsOneModuleAndKeepsItAfterReleasingServices) {
    {
        vexsdk::ServiceMaker maker(&locator, Module("vex_sm_entry"));
        EXPECT_NE(maker.entry(), nullptr);
        // A load that fails for want of an entry still replaces the module held before: the old
        // library is unmapped and the new one takes its place until the next LoadModule.
        ExpectFailure([&] { maker.LoadModule(Module("vex_sm_no_entry")); }, oxa::result::UnspecifiedPlatformError, "");
        EXPECT_FALSE(Loaded("vex_sm_entry"));
        maker.LoadModule(Module("vex_sm_entry"));
        EXPECT_FALSE(Loaded("vex_sm_no_entry"));
        // Gives back the registry and the locator but not the module, whose code stays mapped
        // until the maker is destroyed.
        maker.ReleaseServices();
        EXPECT_EQ(registry.references(), 0);
        EXPECT_EQ(locator.references(), 0);
        EXPECT_TRUE(Loaded("vex_sm_entry"));
    }
    EXPECT_FALSE(Loaded("vex_sm_entry"));
}

TEST_F(ServiceMakerTest, PublicationFailures) {
    vexsdk::ServiceMaker maker(&locator);
    registry.answer = oxa::result::AccessDenied;
    oxa::IObject* object = &g_failing_factory;
    ExpectFailure([&] { maker.Register(oxa::InterfaceIdList{}, 0xc8b47de5, object); }, oxa::result::AccessDenied,
                  "ServiceMaker::Register: RegisterService failed, clsid = c8b47de5");
    void* out = nullptr;
    // Entry knows this class, so the failure comes from its factory; the class in the next call is
    // refused by Entry itself. Both carry the same description, told apart by the code and the id,
    // which is printed in hex without its leading zero: 0x0ff1d94d gives ff1d94d.
    ExpectFailure([&] { maker.Create(Entry, 0x0ff1d94d, 0, &out); }, oxa::result::OutOfMemory,
                  "ServiceMaker::Create: CreateInstanceDirect failed, clsid = ff1d94d");
    ExpectFailure([&] { maker.Create(Entry, 0x5fd84aff, 0, &out); }, oxa::result::NotImplemented,
                  "ServiceMaker::Create: CreateInstanceDirect failed, clsid = 5fd84aff");
    EXPECT_EQ(g_failing_factory.references(), 0);

    // Entry doesn't know this class, so the maker must not even ask for the factory registry. The
    // known class in the next call leads to one removal.
    maker.UnregisterFactory(Entry, 0x12345678);
    EXPECT_EQ(locator.requests(oxa::IObjectFactoryRegistry::iid), 0u);
    maker.UnregisterFactory(Entry, 0x0ff1d94d);
    EXPECT_EQ(factories.unregistered, 1);
    EXPECT_EQ(factories.references(), 0);
}

}  // namespace
