/*
 * Loads the built engine module as a shared library and uses it through its exported functions, as
 * a host does: class factories, object creation, parents and the opening of a base. The fixture
 * supplies a service locator with a counting allocator, so a test can drop its references and then
 * check that no blocks are left. After each test the module must also report that nothing keeps it
 * loaded. References are therefore released explicitly and in a chosen order, not left to the end
 * of the scope.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "WrapperInterfaces.h"
#include "dist_base.h"
#include "testing/bases/base_builder.h"
#include "testing/oxa/counting_allocator.h"
#include "testing/oxa/loader_creation.h"
#include "testing/oxa/recording_tracer.h"
#include "testing/oxa/test_host.h"
#include "testing/oxa/test_locator.h"
#include "testing/oxa_module.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"

namespace {

using namespace vex_engine;

// Success of the methods that return method_result_t is not zero. QueryInterface and
// LoadDataBaseEx below report success as plain 0, so the two must not be mixed.
constexpr method_result_t kOk = 0x20000000;

const std::string kModule = vextest::DistPath("vex_engine_oxa-6-1-1-27.so").string();

class WrapperModule : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Runs once, before the first test loads the module. RTLD_NODELETE keeps the library
        // mapped for the rest of the process, so its handle need not be stored.
        dlopen((std::string(VEX_DIST_DIR) + "/transcode-6-1-1-27").c_str(), RTLD_NOW | RTLD_NODELETE);
    }
    // The function returns a count of what still holds the module, 0 when it may be unloaded. It
    // runs after the test body, so objects local to the test are already released.
    void TearDown() override { EXPECT_EQ(module_.can_unload_(), 0u); }

    // Compares the result with `expected` but does not stop the test on a mismatch; the class id
    // is printed in hex to tell which one failed.
    oxa::RefPtr<oxa::IObjectFactory> Factory(oxa::clsid_t clsid, uint32_t expected = 0) {
        oxa::RefPtr<oxa::IObjectFactory> factory;
        EXPECT_EQ(module_.get_factory_(&locator_, clsid, factory.Out()), expected) << std::hex << clsid;
        return factory;
    }

    uint32_t SetParent(oxa::IObject* object, oxa::IObject* parent) { return set_parent_(object, parent); }

    // Order matters here. The two references below bind to parts of the host, and set_parent_ is
    // looked up in module_, so each must follow what it uses. Destruction runs backwards, so the
    // module goes before the host.
    vextest::oxa::TestHost host_;
    vextest::oxa::CountingAllocator& allocator_ = host_.allocator;
    vextest::oxa::TestServiceLocator& locator_ = host_.locator;
    vextest::OxaModule module_{kModule};
    vextest::oxa::SetParentFunction set_parent_ =
        module_.module_.Get<vextest::oxa::SetParentFunction>("setParentObject");
};

TEST_F(WrapperModule, ExportsTheEntriesAndTheLibraryIdentity) {
    std::vector<std::string> exported = vextest::ExportedSymbols(kModule);
    // Sorting makes the comparison independent of the symbol table's order. The whole list is
    // compared, so an extra export fails the test just as a missing one does.
    std::sort(exported.begin(), exported.end());
    EXPECT_EQ(exported, (std::vector<std::string>{"LibraryId", "LoaderVersionCrFix", "LoaderVersionMajor",
                                                  "LoaderVersionMinor", "oxaCanUnloadModule",
                                                  "oxaGetObjectFactory", "setParentObject"}));
    struct Case {
        const char* name;
        int value;
    } cases[] = {
        {"LibraryId", 5}, {"LoaderVersionMajor", 6}, {"LoaderVersionMinor", 1}, {"LoaderVersionCrFix", 1}};
    for (const Case& c : cases)
        EXPECT_EQ(module_.module_.Get<int (*)()>(c.name)(), c.value) << c.name;
}

TEST_F(WrapperModule, ServesTheEngineTheCompilerTheRealTimeObjectAndTheQuarantine) {
    // Starts as a non-null value on purpose: the null check below then proves that the failed call
    // cleared the output.
    oxa::IObjectFactory* unknown = reinterpret_cast<oxa::IObjectFactory*>(&unknown);
    EXPECT_EQ(module_.get_factory_(&locator_, 0x12345678u, &unknown), 0x80000043u);
    EXPECT_EQ(unknown, nullptr);
    for (oxa::clsid_t clsid : {kEngineClassId, kLantrelClassId, kQuarantineClassId}) {
        oxa::RefPtr<oxa::IObjectFactory> factory = Factory(clsid);
        // One live factory counts as one reason to stay loaded, and releasing it must bring the
        // count back to 0.
        EXPECT_EQ(module_.can_unload_(), 1u);
        factory.Reset();
        EXPECT_EQ(module_.can_unload_(), 0u);
    }
    // The quarantine answers its interface and nothing of the engine's.
    oxa::RefPtr<oxa::IObject> quarantine = vextest::oxa::CreateAsLoader(
        module_.get_factory_, set_parent_, &locator_, kQuarantineClassId, nullptr, nullptr);
    ASSERT_TRUE(quarantine);
    oxa::IObject* answered = nullptr;
    EXPECT_EQ(quarantine->QueryInterface(0x6b4f6566, reinterpret_cast<void**>(&answered)), 0);
    ASSERT_NE(answered, nullptr);
    // A successful QueryInterface adds a reference, which has to be given back or the count after
    // Reset would not reach 0.
    answered->Release();
    EXPECT_EQ(quarantine->QueryInterface(IVEXEngine::iid, reinterpret_cast<void**>(&answered)), 0x80000001);
    quarantine.Reset();
    EXPECT_EQ(module_.can_unload_(), 0u);

    oxa::RefPtr<oxa::IObjectFactory> compiler = Factory(kCompilerClassId);
    oxa::RefPtr<oxa::IObject> wrong;
    // The compiler's factory must refuse an interface that belongs to the engine and leave the
    // output empty.
    EXPECT_EQ(compiler->CreateInstance(&locator_, IVEXEngine::iid, wrong.OutVoid()),
              oxa::result::InterfaceNotSupported);
    EXPECT_FALSE(wrong);
    // This locator has an allocator but answers NotFound for the tracer. CreateInstance must pass
    // that code on and give back what it had taken, which the block count at the end confirms.
    vextest::oxa::TestServiceLocator no_tracer;
    no_tracer.Provide(oxa::IAllocator::iid, &allocator_);
    no_tracer.Fail(oxa::ITracer::iid, oxa::result::NotFound);
    EXPECT_EQ(compiler->CreateInstance(&no_tracer, 0, wrong.OutVoid()), oxa::result::NotFound);
    EXPECT_FALSE(wrong);
    compiler.Reset();
    EXPECT_EQ(module_.can_unload_(), 0u);
    EXPECT_EQ(allocator_.live_blocks(), 0u);
}

TEST_F(WrapperModule, OneEnginePointerServesEveryVersionAndItsGlobalsInitializer) {
    oxa::RefPtr<oxa::IObject> object = vextest::oxa::CreateAsLoader(
        module_.get_factory_, set_parent_, &locator_, kEngineClassId, nullptr, nullptr);
    ASSERT_TRUE(object);
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(object->QueryInterface(0xa945532b, &first), 0);
    ASSERT_EQ(object->QueryInterface(0x33ffead0, &second), 0);
    EXPECT_EQ(first, second);
    // One reference from the creation, two from the queries and this one make 4, so both queries
    // count on the same object.
    EXPECT_EQ(object->AddRef(), 4u);
    object->Release();
    static_cast<oxa::IObject*>(first)->Release();
    static_cast<oxa::IObject*>(second)->Release();

    oxa::IObject* initializer = nullptr;
    ASSERT_EQ(object->QueryInterface(0x69b2e844, reinterpret_cast<void**>(&initializer)), 0);
    // The initializer has its own address, yet asking it for the engine interface must lead back
    // to the same engine pointer.
    EXPECT_NE(static_cast<void*>(initializer), first);
    void* main = nullptr;
    ASSERT_EQ(initializer->QueryInterface(IVEXEngine::iid, &main), 0);
    EXPECT_EQ(main, first);
    static_cast<oxa::IObject*>(main)->Release();
    initializer->Release();
}

TEST_F(WrapperModule, ParentsAreKeptByEngineAndCompilerOnly) {
    vextest::oxa::RecordingTracer parent;
    for (oxa::clsid_t clsid : {kEngineClassId, kCompilerClassId}) {
        oxa::RefPtr<oxa::IObject> object = vextest::oxa::CreateAsLoader(module_.get_factory_, set_parent_,
                                                                        &locator_, clsid, nullptr, nullptr);
        ASSERT_TRUE(object);
        // A null parent is accepted by these objects, and the call still reports success.
        EXPECT_EQ(SetParent(object.get(), nullptr), kOk);
        EXPECT_EQ(SetParent(object.get(), &parent), kOk);
        EXPECT_EQ(parent.references(), 1);
        vextest::oxa::RecordingTracer next;
        EXPECT_EQ(SetParent(object.get(), &next), kOk);
        // Setting a new parent must release the old one, and destroying the object must release
        // the last. If either were missed, a tracer on the stack would be left with a dangling
        // user.
        EXPECT_EQ(parent.references(), 0);
        object.Reset();
        EXPECT_EQ(next.references(), 0);
    }
    // Without an object there is nothing to keep the parent, so the call fails and must not take a
    // reference.
    EXPECT_EQ(SetParent(nullptr, &parent), 0xA0000000u);
    EXPECT_EQ(parent.references(), 0);
}

// The road the loader takes: engine, Init, a base opened into a database object.
TEST_F(WrapperModule, OpensABaseThroughTheDistEngine) {
    vextest::TempDir dir;
    const auto base = dir / "test.base";
    vextest::BaseBuilder().Write(base);
    // Adds the plug-in information to the base just written, so it has to come after Write.
    wrappertest::GivePluginInformation(base);
    oxa::RefPtr<oxa::IObject> object = vextest::oxa::CreateAsLoader(
        module_.get_factory_, set_parent_, &locator_, kEngineClassId, nullptr, nullptr);
    oxa::RefPtr<vex_engine550::IVEXEngine> engine;
    ASSERT_EQ(oxa::Query(object.get(), engine), 0);
    // The queried interface holds its own reference, so the engine lives on without the first
    // pointer.
    object.Reset();
    EXPECT_EQ(engine->SetLogLevel(2), kOk);
    const std::u16string service = dir.path().u16string();
    ASSERT_EQ(engine->Init(service.c_str()), kOk);
    // The load paths store a bare pointer into this string, so it must stay alive until
    // LoadDataBaseEx has returned.
    const std::u16string path = base.u16string();
    DataBaseLoadPaths paths{path.c_str(), nullptr};
    oxa::RefPtr<vex_engine550::IVEXDataBase> database;
    ASSERT_EQ(engine->LoadDataBaseEx(nullptr, &paths, database.Out()), 0u);
    EngineVersionInfo version;
    EXPECT_EQ(database->GetVersion(&version), kOk);
    // A database object takes no parent and answers with the same code as a null object.
    EXPECT_EQ(SetParent(database.get(), nullptr), 0xA0000000u);
    // The engine reference is dropped first, so the database must be able to finish its own
    // release when the caller no longer holds the engine.
    engine.Reset();
    database.Reset();
    EXPECT_EQ(allocator_.live_blocks(), 0u);
}

}  // namespace
