// The contract of libqv_service.so as its callers use it: the served ids, publications, the
// factory registry and the shutdown that ends the locator.
#include <dlfcn.h>

#include <vector>

#include "oem/helpers/qv_sdk/thread_pool_service.h"
#include "oxa/rtl/factory_registry.h"
#include "oxa/rtl/service_registry.h"
#include "services_fixture.h"
#include "testing/module.h"
#include "testing/oxa/host_object.h"

namespace qv_service_test {
namespace {

// Exercises the loaded services library through its locator: which ids it serves, how published
// objects and registered factories answer keyed and unkeyed requests, and what its shutdown
// releases. Get makes a request and checks its result code, and each object it returns carries a
// reference that the test gives back through Release. Published stands in for a provider that the
// test itself owns, so its reference count shows what the library still holds. The last tests turn
// to RootServiceLocator, its unloading of the library and its errors when loading fails.
constexpr oxa::result_t kNotServed = oxa::result::InterfaceNotSupported;

// Answers any of its own ids; the test owns it and watches its references.
class Published : public vextest::oxa::HostObject<oxa::IObject> {
public:
    explicit Published(std::vector<oxa::iid_t> ids) : ids_(std::move(ids)) {}
    oxa::result_t QueryInterface(oxa::iid_t id, void** out) override {
        for (oxa::iid_t own : ids_) {
            if (own == id) {
                *out = static_cast<oxa::IObject*>(this);
                // The caller receives its own reference, which it has to release.
                AddRef();
                return oxa::result::NoError;
            }
        }
        *out = nullptr;
        return kNotServed;
    }

private:
    std::vector<oxa::iid_t> ids_;
};

void* Get(oxa::IServiceLocator* locator, oxa::iid_t id, oxa::clsid_t key, oxa::result_t expected) {
    // Starts as a non-null value, so that a failing request that leaves the output untouched is
    // caught by the comparisons with nullptr.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(locator->GetInterface(id, key, &out), expected) << std::hex << id << " key " << key;
    return out;
}

// The pointer lost its type in Get; the cast relies on the served interface sharing its address
// with its IObject base.
void Release(void* object) { static_cast<oxa::IObject*>(object)->Release(); }

TEST(ServicesLibraryTest, ExportsOnlyTheModuleEntries) {
    // The whole list is compared, so one extra exported symbol fails the test as surely as a
    // missing one.
    EXPECT_EQ(vextest::ExportedSymbols(ServicesLibrary()),
              (std::vector<std::string>{"oxaCanUnloadModule", "oxaGetObjectFactory"}));
}

TEST_F(ServicesTest, ServesWhatItsCallersAskFor) {
    const oxa::iid_t served[] = {0x6ef3329b, 0xfa0ce748 /* through the tracer */, 0x9cca5603, 0x8e3f07a2,
                                 0x0ff1d94d, 0xccd50778, 0x47eaa67d, 0x570372fa};
    for (oxa::iid_t id : served) {
        oxa::IServiceLocator* l = locator();
        // 0xfa0ce748 is not requested from the locator: the tracer is fetched instead, and asked
        // for that id through QueryInterface below.
        const oxa::iid_t asked = id == 0xfa0ce748 ? 0x6ef3329b : id;
        void* first = Get(l, asked, 0, 0);
        void* second = Get(l, asked, 0, 0);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        if (id == 0xfa0ce748) {
            void* control = nullptr;
            EXPECT_EQ(static_cast<oxa::IObject*>(first)->QueryInterface(id, &control), 0);
            ASSERT_NE(control, nullptr);
            Release(control);
        }
        Release(first);
        Release(second);
    }
    // The class-description registry, the user impersonator and the token provider.
    for (oxa::iid_t id : {0xFE7DA4E6u, 0x7bd1c982u, 0xe5db9697u, 0x89aab616u}) {
        EXPECT_EQ(Get(locator(), id, 0, kNotServed), nullptr);
    }
    // Naming a class does not help either, as neither a publication nor a factory answers for this
    // key.
    EXPECT_EQ(Get(locator(), 0x89aab616, 0x6f7b3cca, kNotServed), nullptr);

    oxa::RefPtr<oxa::IObjectFactoryRegistry> factories;
    ASSERT_EQ(oxa::GetService(locator(), factories), 0);
    // The network module's: one DNS cache, a new caching resolver per request, and the system
    // resolvers' factories in the registry.
    void* cache = Get(locator(), 0x4bc2df50, 0, 0);
    void* same_cache = Get(locator(), 0x4bc2df50, 0, 0);
    EXPECT_NE(cache, nullptr);
    EXPECT_EQ(cache, same_cache);
    // Both requests returned the same object, but each added a reference, so it is released twice.
    for (void* p : {cache, same_cache}) Release(p);
    for (oxa::iid_t id : {0xbd2ce545u, 0x2b7b7d60u}) {
        void* first = Get(locator(), id, 0, 0);
        void* second = Get(locator(), id, 0, 0);
        ASSERT_NE(first, nullptr);
        // Both objects are still held while compared; had the first been released earlier, the
        // second could have been given the same address.
        EXPECT_NE(first, second);
        Release(first);
        Release(second);
    }
    for (oxa::clsid_t clsid : {0xf092c894u, 0xe8e3bd9cu}) {
        oxa::RefPtr<oxa::IObjectFactory> factory;
        EXPECT_EQ(factories->GetFactory(clsid, factory.Out()), 0) << std::hex << clsid;
        EXPECT_TRUE(factory);
    }
    oxa::RefPtr<oxa::IObjectFactory> pool_factory;
    // The pool service is reached in two steps: its factory comes from the registry, and the
    // factory then creates the pool with the locator it is given.
    ASSERT_EQ(factories->GetFactory(qv_sdk::kThreadPoolServiceClassId, pool_factory.Out()), 0);
    oxa::RefPtr<qv_sdk::IThreadPoolService> pool;
    EXPECT_EQ(pool_factory->CreateInstance(locator(), qv_sdk::IThreadPoolService::iid, pool.OutVoid()), 0);
    EXPECT_TRUE(pool);
}

TEST_F(ServicesTest, PublishedObjectsAnswerTheirIdsUntilWithdrawn) {
    oxa::RefPtr<oxa::IServiceRegistry> registry;
    ASSERT_EQ(oxa::GetService(locator(), registry), 0);
    // Both objects live on the stack and end before the fixture's locator does, so no publication
    // of them may remain when the test finishes.
    Published object({0xAAAA0001, 0xAAAA0002});
    Published later({0xAAAA0001, 0xAAAA0003});
    const oxa::iid_t ids[] = {0xAAAA0001, 0xAAAA0002};
    const oxa::iid_t later_ids[] = {0xAAAA0001, 0xAAAA0003};
    // The list is a begin and end pointer into the array, with the end one past the last id.
    const oxa::InterfaceIdList list{std::begin(ids), std::end(ids)};
    const oxa::InterfaceIdList later_list{std::begin(later_ids), std::end(later_ids)};
    ASSERT_EQ(registry->RegisterService(0x11111111, &list, &object), 0);
    ASSERT_EQ(registry->RegisterService(0x22222222, &later_list, &later), 0);

    struct Request {
        oxa::iid_t id;
        oxa::clsid_t key;
        // Null stands for a request that must be refused.
        Published* answer;
    };
    // An id listed twice is the earlier publication's; with a key, the class's own object.
    const Request requests[] = {{0xAAAA0001, 0, &object},          {0xAAAA0002, 0, &object},
                                {0xAAAA0001, 0x11111111, &object}, {0xAAAA0001, 0x22222222, &later},
                                {0xAAAA0003, 0, &later},           {0xAAAA0002, 0x22222222, nullptr}};
    // 0xAAAA0001 without a key goes to `object`, registered first, and with key 0x22222222 to
    // `later`. 0xAAAA0002 with that same key is refused although `object` answers it, because a
    // key limits the search to its own class.
    for (const Request& r : requests) {
        void* out = Get(locator(), r.id, r.key, r.answer ? 0 : kNotServed);
        EXPECT_EQ(out, static_cast<oxa::IObject*>(r.answer));
        if (out) Release(out);
    }

    EXPECT_EQ(registry->UnregisterService(0x11111111), 0);
    // The loop released what it was given, so zero means that the registry has dropped its
    // reference as well.
    EXPECT_EQ(object.references(), 0);
    EXPECT_EQ(Get(locator(), 0xAAAA0002, 0, kNotServed), nullptr);
    EXPECT_EQ(Get(locator(), 0xAAAA0001, 0x11111111, kNotServed), nullptr);
    // With the earlier publication gone, the id listed twice passes to the later one.
    void* now = Get(locator(), 0xAAAA0001, 0, 0);
    EXPECT_EQ(now, static_cast<oxa::IObject*>(&later));
    Release(now);
    // Withdrawing what was never published succeeds: shutdowns withdraw in turn and stop at a failure.
    EXPECT_EQ(registry->UnregisterService(0x3f35091b), oxa::result::False);

    // A second publication of a class replaces the first, which is let go.
    ASSERT_EQ(registry->RegisterService(0x22222222, &list, &object), 0);
    EXPECT_EQ(later.references(), 0);
    // `object` is published again by now, under the second class, and has to be withdrawn before
    // it leaves the stack.
    EXPECT_EQ(registry->UnregisterService(0x22222222), 0);
}

TEST_F(ServicesTest, KeyedRequestsCreateFromTheRegisteredFactory) {
    struct Factory : vextest::oxa::HostObject<oxa::IObjectFactory> {
        oxa::result_t CreateInstance(oxa::IServiceLocator* locator, oxa::iid_t id, void** out) override {
            given = locator;
            // The product answers exactly the id asked for, and the factory keeps ownership, so
            // the pointer handed out is valid only as long as the factory and until the next call.
            made = std::make_unique<Published>(std::vector<oxa::iid_t>{id});
            return made->QueryInterface(id, out);
        }
        oxa::IServiceLocator* given = nullptr;
        std::unique_ptr<Published> made;
    } factory;
    oxa::RefPtr<oxa::IObjectFactoryRegistry> factories;
    ASSERT_EQ(oxa::GetService(locator(), factories), 0);
    ASSERT_EQ(factories->RegisterFactory(0x79131E29, &factory), 0);

    // Nothing is published under this class, so the key leads to the registered factory.
    void* out = Get(locator(), 0x16FB48D6, 0x79131E29, 0);
    ASSERT_TRUE(factory.made);
    EXPECT_EQ(out, static_cast<oxa::IObject*>(factory.made.get()));
    // The factory has to receive the very locator that the request came through, not another
    // object of the library.
    EXPECT_EQ(factory.given, locator());
    Release(out);
    EXPECT_EQ(factories->UnregisterFactory(0x79131E29), 0);
    EXPECT_EQ(factory.references(), 0);
    // Without its factory the class is unknown again; the product made earlier is not kept for
    // later requests.
    EXPECT_EQ(Get(locator(), 0x16FB48D6, 0x79131E29, kNotServed), nullptr);
}

TEST_F(ServicesTest, ShutdownReleasesPublicationsAndEndsTheLocator) {
    // A provider that holds the locator, as published providers do.
    struct Holder : Published {
        Holder(oxa::IServiceLocator* locator, std::vector<oxa::clsid_t>& order, oxa::clsid_t clsid)
            : Published({0xBBBB0001}), locator(locator), order(order), clsid(clsid) {}
        uint32_t Release() override {
            // The count drops first, and only the last release is recorded. The object belongs to
            // the test, so reaching zero frees nothing, and the members are still there to use.
            const uint32_t left = Published::Release();
            if (left == 0) {
                order.push_back(clsid);
                // Gives up the locator as a destroyed provider would, which undoes the cycle of
                // locator and provider holding each other.
                locator.Reset();
            }
            return left;
        }
        oxa::RefPtr<oxa::IServiceLocator> locator;
        // Refers to the test's vector, which is therefore declared before the holders and outlives
        // them.
        std::vector<oxa::clsid_t>& order;
        oxa::clsid_t clsid;
    };
    std::vector<oxa::clsid_t> order;
    Holder first(locator(), order, 1);
    Holder second(locator(), order, 2);
    {
        oxa::RefPtr<oxa::IServiceRegistry> registry;
        ASSERT_EQ(oxa::GetService(locator(), registry), 0);
        const oxa::iid_t id = 0xBBBB0001;
        const oxa::InterfaceIdList list{&id, &id + 1};
        ASSERT_EQ(registry->RegisterService(1, &list, &first), 0);
        ASSERT_EQ(registry->RegisterService(2, &list, &second), 0);
    }
    oxa::RefPtr<oxa::IServiceShutdown> shutdown;
    ASSERT_EQ(oxa::Query(locator(), shutdown), 0);
    EXPECT_EQ(shutdown->Shutdown(), 0);
    // Class 1 was registered before class 2, yet 2 is released first: publications go in reverse
    // order, so a provider may rely on those registered before it.
    EXPECT_EQ(order, (std::vector<oxa::clsid_t>{2, 1}));
    // The fixture still holds the locator, so it can be called, but even the tracer is now refused
    // with InvalidState and a null output.
    EXPECT_EQ(Get(locator(), oxa::ITracer::iid, 0, oxa::result::InvalidState), nullptr);
}

TEST(RootServiceLocatorTest, DestructionShutsDownOnceAndUnloads) {
    {
        oem::helpers::RootServiceLocator root(nullptr, ServicesLibrary().c_str());
        ASSERT_NE(root.get(), nullptr);
    }
    // RTLD_NOLOAD loads nothing and returns a handle only if the library is still in the process,
    // so null shows that it was unloaded.
    EXPECT_EQ(::dlopen(ServicesLibrary().c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);

    // A stand-in counts the shutdown calls; the counter lives in the test, the module may go.
    int shutdowns = 0;
    {
        // This handle keeps the stub loaded while the root opens the same file, so the root's
        // shutdown call reaches the copy in which the counter was set.
        vextest::Module stub(vextest::ModulePath("vex_stub_services"), RTLD_NOW);
        stub.Get<void (*)(int*)>("StubCountShutdownsIn")(&shutdowns);
        { oem::helpers::RootServiceLocator root(nullptr, stub.path().c_str()); }
    }
    EXPECT_EQ(shutdowns, 1);
    // A locator without the shutdown interface is released, and nothing leaves the destructor.
    { oem::helpers::RootServiceLocator root(nullptr, vextest::ModulePath("vex_stub_services_no_shutdown").c_str()); }
}

TEST(RootServiceLocatorTest, CreationFailures) {
    try {
        // Without a path the library is looked up by its bare name, so this test needs an
        // environment where the system's search does not find it.
        oem::helpers::RootServiceLocator root;
        FAIL() << "the services library was found by the system's search";
    } catch (const oxa::CheckResultFailedException& e) {
        EXPECT_EQ(e.code, oxa::result::UnspecifiedPlatformError);
        EXPECT_EQ(Utf8(e.message), "Can not load oxa services library: 'libqv_service.so'");
    }
    const std::string no_entry = vextest::ModulePath("vex_trace_services_no_entry").string();
    try {
        oem::helpers::RootServiceLocator root(nullptr, no_entry.c_str());
        FAIL();
    } catch (const oxa::CheckResultFailedException& e) {
        EXPECT_EQ(e.code, oxa::result::UnspecifiedPlatformError);
        // This library does load, but it lacks the entry point, so the message names the symbol
        // rather than the file.
        EXPECT_EQ(Utf8(e.message), "Can not load oxa services library: can not find symbol: 'oxaGetObjectFactory'");
    }
    // No destructor runs for an object whose constructor threw, so the constructor must itself
    // close the library it had opened.
    EXPECT_EQ(::dlopen(no_entry.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

}  // namespace
}  // namespace qv_service_test
