/*
 * Tests loadable modules through their two exported functions, one handing out factories and one
 * telling whether the module may be unloaded. Two modules are compared: in one a factory is an
 * ordinary counted object, in the other a single factory lives as long as the module and does not
 * keep it loaded. The fixture loads both for a test and checks at its end that the services passed
 * in have been given back. The final test races many threads for the first request and expects one
 * build.
 */
#include <atomic>
#include <barrier>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "modules/test_value.h"
#include "oxa/rtl/factory.h"
#include "testing/module.h"
#include "testing/oxa/counting_allocator.h"
#include "testing/oxa/recording_tracer.h"
#include "testing/oxa/test_locator.h"
#include "testing/paths.h"

namespace {

using vextest::Module;

struct Entry {
    // Resolves both exports while the module is being opened; the member order matters because the
    // lookups use the module member.
    explicit Entry(const char* target)
        : module(vextest::ModulePath(target)),
          get_factory(module.Get<oxa::GetObjectFactoryFunction>("oxaGetObjectFactory")),
          can_unload(module.Get<oxa::CanUnloadModuleFunction>("oxaCanUnloadModule")) {}
    // Must stay declared before the function pointers: members are initialized in declaration
    // order, and the pointers are valid only while the module is loaded.
    Module module;
    oxa::GetObjectFactoryFunction get_factory;
    oxa::CanUnloadModuleFunction can_unload;
};

class ModuleEntry : public testing::Test {
protected:
    ModuleEntry() {
        locator.Provide(oxa::IAllocator::iid, &allocator);
        locator.Provide(oxa::ITracer::iid, &tracer);
    }
    // Runs after the test body but before the members are destroyed, so a test must have released
    // its objects by the time it returns.
    ~ModuleEntry() override {
        EXPECT_EQ(locator.references(), 0);
        EXPECT_TRUE(allocator.balanced());
    }

    vextest::oxa::CountingAllocator allocator;
    vextest::oxa::RecordingTracer tracer;
    vextest::oxa::TestServiceLocator locator;
    // The modules come after the services and are therefore destroyed before them.
    Entry per_request{"oxa_test_per_request_module"};
    Entry module_level{"oxa_test_module_factory_module"};
};

TEST_F(ModuleEntry, UnknownClassGivesNotImplementedAndNull) {
    for (Entry* e : {&per_request, &module_level}) {
        // Starts non-null so that the null check proves the failed request wrote to it.
        oxa::IObjectFactory* factory = reinterpret_cast<oxa::IObjectFactory*>(1);
        EXPECT_EQ(e->get_factory(&locator, 0x12345678, &factory), 0x80000043u);
        EXPECT_EQ(factory, nullptr);
        EXPECT_EQ(e->get_factory(&locator, 0, &factory), 0x80000043u);
        EXPECT_EQ(e->can_unload(), 0u);
    }
    EXPECT_TRUE(tracer.texts().empty());
}

TEST_F(ModuleEntry, EachModuleCountsItsOwnObjects) {
    oxa::IObjectFactory* factory = nullptr;
    ASSERT_EQ(per_request.get_factory(&locator, kPerRequestFactoryClass, &factory), 0u);
    ASSERT_NE(factory, nullptr);
    void* p = nullptr;
    EXPECT_EQ(factory->QueryInterface(0, &p), 0);
    static_cast<oxa::IObject*>(p)->Release();
    EXPECT_EQ(factory->QueryInterface(0x80077a33, &p), 0);
    static_cast<oxa::IObject*>(p)->Release();
    // The factory is still held and blocks unloading of its own module only; the other module
    // keeps a separate count and stays at 0.
    EXPECT_EQ(per_request.can_unload(), 1u);
    EXPECT_EQ(module_level.can_unload(), 0u);

    ITestValue* value = nullptr;
    ASSERT_EQ(factory->CreateInstance(&locator, ITestValue::iid, reinterpret_cast<void**>(&value)), 0);
    EXPECT_EQ(value->Value(), 1);
    // Dropping the factory before the instance shows that the instance keeps the module in use
    // without it.
    EXPECT_EQ(factory->Release(), 0u);
    EXPECT_EQ(per_request.can_unload(), 1u);  // the instance still lives
    EXPECT_EQ(module_level.can_unload(), 0u);
    value->Release();
    EXPECT_EQ(per_request.can_unload(), 0u);
}

TEST_F(ModuleEntry, ModuleLevelFactoryIsOneAddressAndSurvivesReleases) {
    oxa::IObjectFactory* first = nullptr;
    oxa::IObjectFactory* second = nullptr;
    ASSERT_EQ(module_level.get_factory(&locator, kModuleFactoryClass, &first), 0u);
    ASSERT_EQ(module_level.get_factory(&locator, kModuleFactoryClass, &second), 0u);
    EXPECT_EQ(first, second);
    // Two requests were made but five releases follow. Release reports 0 and has no effect, so the
    // factory remains usable below.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(first->Release(), 0u);
    EXPECT_EQ(module_level.can_unload(), 0u);

    ITestValue* value = nullptr;
    ASSERT_EQ(first->CreateInstance(&locator, ITestValue::iid, reinterpret_cast<void**>(&value)), 0);
    EXPECT_EQ(value->Value(), 2);
    // The factory alone left this at 0, so the change to 1 comes from the new instance.
    EXPECT_EQ(module_level.can_unload(), 1u);
    EXPECT_EQ(per_request.can_unload(), 0u);
    value->Release();
    EXPECT_EQ(module_level.can_unload(), 0u);

    void* none = reinterpret_cast<void*>(1);
    // The query for an unsupported id fails after the request has started; the output becomes null
    // and no instance may stay behind to block unloading.
    EXPECT_EQ(static_cast<uint32_t>(first->CreateInstance(&locator, 0x0BAD, &none)), 0x80000001u);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(module_level.can_unload(), 0u);
}

TEST(ModuleFactory, BuiltOnceWhenSixteenThreadsAskAtOnce) {
    vextest::oxa::TestServiceLocator locator;
    Entry entry("oxa_test_module_factory_module");
    auto builds = entry.module.Get<int (*)()>("oxa_test_factory_builds");
    ASSERT_EQ(builds(), 0);  // a fresh load: the fixture tests closed it again

    constexpr int kThreads = 16;
    // Holds the threads until all sixteen have arrived, so that their first requests overlap as
    // closely as possible.
    std::barrier start(kThreads);
    // Sized in advance so that each thread writes to its own slot; no lock is needed, and the
    // results are read after the joins.
    std::vector<oxa::IObjectFactory*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop goes on changing i while the threads
        // run.
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            entry.get_factory(&locator, kModuleFactoryClass, &seen[i]);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(builds(), 1);
    // A set of size 1 means all threads got the same address; the null check after it rules out
    // that they all failed alike.
    EXPECT_EQ(std::set<oxa::IObjectFactory*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_NE(seen[0], nullptr);
}

}  // namespace
