// The name-resolution classes of libnetweave from dist: their factories, the one caching
// resolver factory, and creation under a host allocator that fails.

#include <gtest/gtest.h>

#include "class_table.h"
#include "hostlookup/IDnsCache.h"
#include "hostlookup/IResolveObserver.h"
#include "hostlookup/IResolverTimeout.h"
#include "netweave/module_classes.h"
#include "testing/netweave/host.h"
#include "testing/oxa_module.h"

namespace netweave {
namespace {

using vextest::netweave::Host;
using vextest::netweave::TestFactoryRegistry;

// The classes that need nothing but the host's own services to be created. ResolverServiceFactory
// is left out because it also needs a factory registry and a DNS cache, which its own tests set
// up.
constexpr oxa::clsid_t kCreated[] = {classes::SystemHostAddressResolver, classes::SystemHostNameResolver,
                                     classes::DnsCache};

class NetweaveModule : public vextest::OxaModule {
public:
    NetweaveModule() : OxaModule(std::string(VEX_DIST_DIR) + "/libnetweave.so") {}

    // Asks the loaded library for a class factory and returns it with its reference. A failure is
    // only recorded, and the pointer is then empty, so callers that go on must check it or accept
    // a crash.
    oxa::RefPtr<oxa::IObjectFactory> Factory(Host& host, oxa::clsid_t clsid) {
        oxa::RefPtr<oxa::IObjectFactory> factory;
        EXPECT_EQ(get_factory_(&host.locator, clsid, factory.Out()), 0u) << std::hex << clsid;
        return factory;
    }
};

// True if a line of level 300 starts with either of the two messages for a failed construction.
// Searching backwards from position 0 can match only at the very start, so this is a prefix test.
bool TracedConstructionFailure(const Host& host) {
    for (const auto& line : host.tracer.lines()) {
        if (line.level == 300 && (line.text.rfind("Exception during object construction: ", 0) == 0 ||
                                  line.text.rfind("Failed to construct object; result = ", 0) == 0)) {
            return true;
        }
    }
    return false;
}

TEST(NetweaveResolverClasses, FactoriesAnswerTheirInterfacesOnly) {
    Host host;
    NetweaveModule module;
    for (oxa::clsid_t clsid : {classes::SystemHostAddressResolver, classes::SystemHostNameResolver, classes::DnsCache,
                               classes::ResolverServiceFactory}) {
        oxa::RefPtr<oxa::IObjectFactory> factory = module.Factory(host, clsid);
        ASSERT_TRUE(factory);
        // A factory answers both ids with itself. The objects it makes refuse 0x80077a33, as the
        // end of this test checks.
        for (oxa::iid_t id : {0u, 0x80077a33u}) {
            void* view = nullptr;
            EXPECT_EQ(factory->QueryInterface(id, &view), 0);
            EXPECT_EQ(view, factory.get());
            // A successful query adds a reference, which is given back at once to leave the
            // factory's count as it was.
            if (view) factory->Release();
        }
        void* none = reinterpret_cast<void*>(1);
        EXPECT_EQ(factory->QueryInterface(0x84b5bc07, &none), oxa::result::InterfaceNotSupported);
        EXPECT_EQ(none, nullptr);
        // An interface that the class does not have is refused at creation too, and the out
        // pointer is cleared.
        EXPECT_EQ(factory->CreateInstance(&host.locator, 0x12345678, &none), oxa::result::InterfaceNotSupported);
        EXPECT_EQ(none, nullptr);
    }
    // The factories from the loop have been released by now, so the module must report 0, that is,
    // nothing of its own still alive.
    EXPECT_EQ(module.can_unload_(), 0u);

    oxa::IObjectFactory* factory = reinterpret_cast<oxa::IObjectFactory*>(1);
    // Called by name and not through the module's entry point. It does not serve the DNS cache
    // class, and it clears the out pointer when it says so.
    EXPECT_EQ(GetSystemResolverClassFactory(&host.locator, classes::DnsCache, &factory), oxa::result::NotImplemented);
    EXPECT_EQ(factory, nullptr);

    // The objects answer their interface lists.
    const struct {
        oxa::clsid_t clsid;
        std::vector<oxa::iid_t> ids;
    } objects[] = {
        {classes::SystemHostAddressResolver, {0xbd2ce545, 0x484154ff, 0x382f5449, 0x6748a5b0}},
        {classes::SystemHostNameResolver, {0x2b7b7d60, 0x484154ff, 0x382f5449, 0x6748a5b0}},
        {classes::DnsCache, {0x4bc2df50, 0x568df0e9, 0xfe386c9d, 0x89d6a965}},
    };
    for (const auto& row : objects) {
        oxa::RefPtr<oxa::IObject> object;
        // The factory is a temporary that ends with this statement, so the object has to live on
        // without it.
        ASSERT_EQ(module.Factory(host, row.clsid)->CreateInstance(&host.locator, 0, object.OutVoid()), 0);
        for (oxa::iid_t id : row.ids) {
            oxa::RefPtr<oxa::IObject> view;
            EXPECT_EQ(object->QueryInterface(id, view.OutVoid()), 0) << std::hex << id;
        }
        oxa::RefPtr<oxa::IObject> view;
        EXPECT_EQ(object->QueryInterface(0x80077a33, view.OutVoid()), oxa::result::InterfaceNotSupported);
    }
    EXPECT_EQ(module.can_unload_(), 0u);
    EXPECT_TRUE(host.allocator.balanced());
}

TEST(NetweaveResolverClasses, TheCachingResolverFactoryIsOneStaticObject) {
    Host host;
    TestFactoryRegistry registry;
    host.locator.Provide(oxa::IObjectFactoryRegistry::iid, &registry);
    NetweaveModule module;
    // Raw pointers, because the factory is a static object and its references are not counted like
    // those of the others.
    oxa::IObjectFactory* first = nullptr;
    oxa::IObjectFactory* second = nullptr;
    ASSERT_EQ(module.get_factory_(&host.locator, classes::ResolverServiceFactory, &first), 0u);
    ASSERT_EQ(module.get_factory_(&host.locator, classes::ResolverServiceFactory, &second), 0u);
    EXPECT_EQ(first, second);
    // Ten releases against two requests: each answers 0 and the object must stay usable, as the
    // calls below show.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(first->Release(), 0u);
    EXPECT_EQ(module.can_unload_(), 0u);

    void* out = reinterpret_cast<void*>(1);
    // The registry is still empty, yet the answer is not NotFound, so the interface id is checked
    // before the system resolver is looked up.
    EXPECT_EQ(first->CreateInstance(&host.locator, 0x12345678, &out), oxa::result::InterfaceNotSupported);
    EXPECT_EQ(out, nullptr);
    // The registry has no system resolver: its answer comes back.
    EXPECT_EQ(first->CreateInstance(&host.locator, 0xbd2ce545, &out), oxa::result::NotFound);

    // With the system resolver registered but no DNS cache offered, the locator's code comes back
    // and the inner resolver made meanwhile is gone.
    oxa::RefPtr<oxa::IObjectFactory> system = module.Factory(host, classes::SystemHostAddressResolver);
    ASSERT_EQ(registry.RegisterFactory(classes::SystemHostAddressResolver, system.get()), 0);
    // The locator now answers NotReady for the cache, a code that the factory would not give by
    // itself, so seeing it below shows that it was passed on.
    host.locator.Fail(hostlookup::IDnsCache::iid, oxa::result::NotReady);
    EXPECT_EQ(first->CreateInstance(&host.locator, 0xbd2ce545, &out), oxa::result::NotReady);
    EXPECT_EQ(out, nullptr);
    // The registry gives the factory up before the last pointer to it is reset; both have to go
    // before the module can report that nothing is alive.
    registry.UnregisterFactory(classes::SystemHostAddressResolver);
    system.Reset();
    EXPECT_EQ(module.can_unload_(), 0u);
    EXPECT_TRUE(host.allocator.balanced());
}

TEST(NetweaveResolverClasses, EveryFailedAllocationIsTracedAndLeavesNothing) {
    NetweaveModule module;
    // `create` fails the n-th allocation of the creation it runs.
    auto run = [&](const char* what, auto create) {
        for (size_t n = 1;; ++n) {
            // Ends the search if the creation never succeeds; a class that needs 19 allocations or
            // more would have to raise this limit.
            ASSERT_LT(n, 20u) << what;
            // A fresh host for each attempt keeps the trace lines, blocks and references of one
            // failure out of the next. It is declared before made, so it outlives the object.
            Host host;
            oxa::RefPtr<oxa::IObject> made;
            const oxa::result_t rc = create(host, n, made);
            if (rc == 0) {
                EXPECT_TRUE(made) << what;
                break;
            }
            EXPECT_EQ(rc, oxa::result::OutOfMemory) << what << " allocation " << n;
            EXPECT_TRUE(TracedConstructionFailure(host)) << what << " allocation " << n;
            EXPECT_EQ(module.can_unload_(), 0u) << what << " allocation " << n;
            EXPECT_TRUE(host.allocator.balanced()) << what << " allocation " << n;
            // The half-built object took references to the tracer and the locator, and a failed
            // construction has to give them all back.
            EXPECT_EQ(host.tracer.references(), 0) << what << " allocation " << n;
            EXPECT_EQ(host.locator.references(), 0) << what << " allocation " << n;
        }
    };
    for (oxa::clsid_t clsid : kCreated) {
        run("class", [&](Host& host, size_t n, oxa::RefPtr<oxa::IObject>& made) {
            oxa::RefPtr<oxa::IObjectFactory> factory = module.Factory(host, clsid);
            // Set only after the factory is there, so that n counts the allocations of
            // CreateInstance alone.
            host.allocator.FailAt(n);
            return factory->CreateInstance(&host.locator, 0, made.OutVoid());
        });
    }
    run("caching resolver", [&](Host& host, size_t n, oxa::RefPtr<oxa::IObject>& made) {
        TestFactoryRegistry registry;
        host.locator.Provide(oxa::IObjectFactoryRegistry::iid, &registry);
        oxa::RefPtr<oxa::IObjectFactory> system = module.Factory(host, classes::SystemHostAddressResolver);
        registry.RegisterFactory(classes::SystemHostAddressResolver, system.get());
        oxa::RefPtr<oxa::IObject> cache;
        // The cache is made before the failure is set, so it must succeed; it is a precondition
        // here, not the creation under test.
        EXPECT_EQ(module.Factory(host, classes::DnsCache)->CreateInstance(&host.locator, 0, cache.OutVoid()), 0);
        host.locator.Provide(hostlookup::IDnsCache::iid, cache.get());
        oxa::RefPtr<oxa::IObjectFactory> caching = module.Factory(host, classes::ResolverServiceFactory);
        host.allocator.FailAt(n);
        const oxa::result_t rc = caching->CreateInstance(&host.locator, 0xbd2ce545, made.OutVoid());
        host.allocator.FailAt(0);
        // The locator outlives this lambda while the cache and the registry do not, so it must
        // give both up before they go. The result is kept in rc until then.
        host.locator.Remove(hostlookup::IDnsCache::iid);
        host.locator.Remove(oxa::IObjectFactoryRegistry::iid);
        return rc;
    });
}

}  // namespace
}  // namespace netweave
