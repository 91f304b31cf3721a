/*
 * Exercises object creation through factories and the strategies that hold an object's allocator,
 * tracer and locator. A host bundles counting versions of these services and can make the locator
 * refuse one, so a test can force a failure at a chosen step and then check that references,
 * memory blocks and the live-object count are back where they began. Further tests pin down when
 * services are fetched, in which order they are released, and that an object returns its memory
 * before letting go of the allocator. Live-object counts are compared with a baseline taken at the
 * start of the test, as the counter is shared by the whole module.
 */
#include "oxa/rtl/factory.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/service_strategy.h"
#include "testing/oxa/counting_allocator.h"
#include "testing/oxa/recording_tracer.h"
#include "testing/oxa/test_locator.h"

namespace {

using vextest::oxa::CountingAllocator;
using vextest::oxa::RecordingTracer;
using vextest::oxa::TestServiceLocator;

// The interface the test objects expose. Its iid is what the factories are asked for, so a request
// with another id such as 0x0BADBAD0 exercises the failing final query.
struct IValue : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x5a5a0001;
    using base_interface = oxa::IObject;
    virtual int Value() = 0;
};

// The strategy is a parameter so that one object can be built with different ways of obtaining
// services, and a difference in outcome comes from the strategy alone.
template <typename Strategy>
class Valued : public oxa::ObjectRootEx<Strategy>, public IValue {
public:
    using Interfaces = oxa::Interfaces<IValue>;
    explicit Valued(oxa::IServiceLocator* locator) : oxa::ObjectRootEx<Strategy>(locator) {}
    int Value() override { return 7; }
};

class Throwing : public oxa::ObjectRootEx<oxa::FullServiceStrategy>, public IValue {
public:
    using Interfaces = oxa::Interfaces<IValue>;
    // When this body runs, the base has already been built from the locator. The throw therefore
    // makes unwinding destroy that base, and the memory block must still go back to the allocator.
    explicit Throwing(oxa::IServiceLocator* locator) : ObjectRootEx(locator) {
        throw oxa::CheckResultFailedException("ctor.cpp", 9, oxa::result::AccessDenied);
    }
    int Value() override { return 0; }
};

// A heap object that takes its services itself (the second way of building).
class HeapThrowing : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public IValue {
public:
    using Interfaces = oxa::Interfaces<IValue>;
    // Throws a standard exception that carries no result code, so the factory has to fall back to
    // the general 0x80000072.
    explicit HeapThrowing(oxa::IServiceLocator*) { throw std::runtime_error("heap ctor"); }
    int Value() override { return 0; }
};

// Reads a counter that outlives single tests, so callers look at differences from an earlier
// reading and not at absolute values.
int32_t LiveCount() { return oxa::detail::ModuleLiveObjectCount().load(); }

// Builds a locator whose two services can be switched off separately. The locator is declared last
// and so is destroyed first, while the services registered with it still exist.
struct Host {
    CountingAllocator allocator;
    RecordingTracer tracer;
    TestServiceLocator locator;
    Host(bool with_allocator, bool with_tracer) {
        if (with_allocator) {
            locator.Provide(oxa::IAllocator::iid, &allocator);
        } else {
            // A refused service answers with its own code, NotFound for the allocator and NotReady
            // for the tracer, which lets a test tell which lookup failed.
            locator.Fail(oxa::IAllocator::iid, oxa::result::NotFound);
        }
        if (with_tracer) {
            locator.Provide(oxa::ITracer::iid, &tracer);
        } else {
            locator.Fail(oxa::ITracer::iid, oxa::result::NotReady);
        }
    }
};

// Covers the points at which creation can stop: fetching services, allocating, constructing and
// the final query. The missing tracer shows two outcomes: the full strategy passes on the
// locator's 0x80000063, while the store strategy throws a RuntimeError without a code, which maps
// to 0x80000072.
TEST(Factories, FailureTable) {
    using Create = std::function<oxa::result_t(oxa::IServiceLocator*, oxa::iid_t, void**)>;
    struct Case {
        const char* name;
        Create create;
        bool allocator, tracer;
        // Which allocation should fail, counted from 1; the cases that need working memory pass 0.
        size_t fail_allocation;
        oxa::iid_t iid;
        uint32_t code;
        // The exact lines expected from the tracer. It stays empty where no tracer can be had, and
        // also where the allocator is missing or the interface is not supported.
        std::vector<std::string> traced;
    } cases[] = {
        {"kind 1 without an allocator", oxa::CreateLocatorObject<Valued<oxa::FullServiceStrategy>>, false, true, 0,
         IValue::iid, 0x8000004C, {}},
        {"kind 1, allocation fails", oxa::CreateLocatorObject<Valued<oxa::FullServiceStrategy>>, true, true, 1,
         IValue::iid, 0x80000041, {"Exception during object construction: std::bad_alloc"}},
        {"kind 1, locator without tracer", oxa::CreateLocatorObject<Valued<oxa::FullServiceStrategy>>, true, false, 0,
         IValue::iid, 0x80000063, {}},
        {"kind 1, constructor throws", oxa::CreateLocatorObject<Throwing>, true, true, 0, IValue::iid, 0x80000045,
         {"Exception during object construction: CheckResultFailedException - 0x80000045 (Access denied). At "
          "ctor.cpp(9) "}},
        {"kind 1, store strategy without tracer", oxa::CreateLocatorObject<Valued<oxa::StoreServiceStrategy>>, true,
         false, 0, IValue::iid, 0x80000072, {}},
        {"kind 2, constructor throws", oxa::CreateHeapObject<HeapThrowing>, true, true, 0, IValue::iid, 0x80000072,
         {"Can't create objectheap ctor"}},
        {"instance lacks the interface", oxa::CreateLocatorObject<Valued<oxa::FullServiceStrategy>>, true, true, 0,
         0x0BADBAD0, 0x80000001, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the host and the object exist, so a leftover object from a failed
        // construction shows as a difference.
        const int32_t baseline = LiveCount();
        Host host(c.allocator, c.tracer);
        host.allocator.FailAt(c.fail_allocation);
        // Starts as a non-null marker only for the unsupported interface, so that reading null
        // afterwards proves the query wrote it. The other cases start at null and show that
        // nothing was stored.
        void* out = c.iid == 0x0BADBAD0 ? reinterpret_cast<void*>(1) : nullptr;
        EXPECT_EQ(static_cast<uint32_t>(c.create(&host.locator, c.iid, &out)), c.code);
        EXPECT_EQ(out, nullptr);  // nulled by the final query, or untouched before it
        EXPECT_EQ(host.tracer.texts(), c.traced);
        // After a failure nothing may remain: no counted object, no reference to locator or
        // tracer, and no block still out.
        EXPECT_EQ(LiveCount(), baseline);
        EXPECT_EQ(host.locator.references(), 0);
        EXPECT_EQ(host.tracer.references(), 0);
        EXPECT_TRUE(host.allocator.balanced());
    }
}

TEST(Factories, HeapKindWithoutLocatorMapsUntraced) {
    void* out = nullptr;
    // With a null locator there is no tracer to find, so the std::runtime_error from the
    // constructor is just turned into a code.
    EXPECT_EQ(oxa::CreateHeapObject<HeapThrowing>(nullptr, IValue::iid, &out), oxa::result::UnknownException);
}

TEST(Factories, CreatedObjectLivesInAllocatorMemory) {
    Host host(true, true);
    const int32_t baseline = LiveCount();
    {
        // The inner scope ends the smart pointer's life, so the checks after it see the state once
        // the last reference is gone.
        oxa::RefPtr<IValue> value;
        ASSERT_EQ(oxa::CreateLocatorObject<Valued<oxa::FullServiceStrategy>>(&host.locator, IValue::iid,
                                                                               value.OutVoid()),
                  0);
        EXPECT_EQ(value->Value(), 7);
        // One live block shows that the object was placed in memory from the host's allocator and
        // not on the global heap.
        EXPECT_EQ(host.allocator.live_blocks(), 1u);
        EXPECT_EQ(LiveCount(), baseline + 1);
        EXPECT_EQ(host.allocator.references(), 1);  // the object's own
    }
    EXPECT_EQ(LiveCount(), baseline);
    EXPECT_TRUE(host.allocator.balanced());
    EXPECT_EQ(host.locator.references(), 0);
}

TEST(Strategies, StoreStrategyWithoutAllocator) {
    Host host(false, true);
    try {
        // The constructor reports a missing service by throwing, so reaching FAIL means a
        // half-equipped strategy was accepted.
        oxa::StoreServiceStrategy strategy(&host.locator);
        FAIL();
    } catch (const oxa::RuntimeError& e) {
        EXPECT_EQ(e.message.str(), u"GetAllocator error: can't get interface");
    }
    EXPECT_EQ(host.locator.references(), 0);
    Host no_tracer(true, false);
    try {
        oxa::StoreServiceStrategy strategy(&no_tracer.locator);
        FAIL();
    } catch (const oxa::RuntimeError& e) {
        EXPECT_EQ(e.message.str(), u"GetTracer error: can't get interface");
    }
    EXPECT_EQ(no_tracer.locator.references(), 0);
    // The allocator was available here and the tracer was not, so a reference taken before the
    // failure must have been given back during unwinding.
    EXPECT_EQ(no_tracer.allocator.references(), 0);
}

TEST(Strategies, CompositeWithoutTracerReleasesTheAllocator) {
    Host host(true, false);
    try {
        oxa::FullServiceStrategy strategy(&host.locator);
        FAIL();
    } catch (const oxa::GetInterfaceException& e) {
        // Unlike the store strategy, this one names the interface that was refused and keeps the
        // locator's own code.
        EXPECT_EQ(e.iid, 0x6ef3329bu);
        EXPECT_EQ(e.code, oxa::result::NotReady);
    }
    EXPECT_EQ(host.allocator.references(), 0);
    EXPECT_EQ(host.locator.references(), 0);
}

// A service holder that keeps its locator and takes the tracer when it first traces.
class Holder : public oxa::ServiceLocatorProvider, public oxa::TracerProvider {
public:
    explicit Holder(oxa::IServiceLocator* locator) : ServiceLocatorProvider(locator) {}
    oxa::ITracer* Tracer() { return oxa::TracerProvider::GetTracer(GetServiceLocator()); }
};

TEST(Strategies, TracerTakenOnFirstUseAndCached) {
    Host host(true, true);
    {
        Holder holder(&host.locator);
        // Without an argument, GetTracer just reports what is cached, so it is null until the
        // first lookup through the locator.
        EXPECT_EQ(holder.GetTracer(), nullptr);
        EXPECT_EQ(holder.Tracer(), &host.tracer);
        EXPECT_EQ(oxa::TracerProvider::GetTracer(holder), &host.tracer);
        // Two lookups were made but the locator was asked once; the second was answered from the
        // cache, which holds the single reference checked next.
        EXPECT_EQ(host.locator.requests(oxa::ITracer::iid), 1u);
        EXPECT_EQ(host.tracer.references(), 1);

        // The serializers' catch-block helper traces through the holder's locator.
        oxa::result_t rc = 0;
        try {
            throw oxa::CheckResultFailedException("s.cpp", 3, oxa::result::InvalidSize);
        } catch (...) {
            // Must run inside the handler, as it takes the exception from the current context and
            // gets from the holder just the means to trace it.
            rc = oxa::TraceExceptionAsError(holder);
        }
        EXPECT_EQ(rc, oxa::result::InvalidSize);
        EXPECT_EQ(host.tracer.lines().size(), 1u);
    }
    EXPECT_EQ(host.tracer.references(), 0);

    Host no_tracer(true, false);
    // Construction succeeds although no tracer can be had, because the lookup is put off; the
    // error appears on first use.
    Holder holder(&no_tracer.locator);
    try {
        holder.Tracer();
        FAIL();
    } catch (const oxa::RuntimeError& e) {
        EXPECT_EQ(e.message.str(), u"GetTracer error: can't get interface");
    }
    EXPECT_THROW(oxa::GetTracer(holder), oxa::RuntimeError);
}

// Services that log their releases.
std::vector<std::string> g_releases;

// This class and the two after it log before calling the base, so the shared list shows the order
// in which the releases were requested.
class LoggingAllocator : public CountingAllocator {
public:
    uint32_t Release() override {
        g_releases.push_back("allocator");
        return CountingAllocator::Release();
    }
};
class LoggingTracer : public RecordingTracer {
public:
    uint32_t Release() override {
        g_releases.push_back("tracer");
        return RecordingTracer::Release();
    }
};
class LoggingLocator : public TestServiceLocator {
public:
    uint32_t Release() override {
        g_releases.push_back("locator");
        return TestServiceLocator::Release();
    }
};

TEST(Strategies, ReleaseOrders) {
    LoggingAllocator allocator;
    LoggingTracer tracer;
    LoggingLocator locator;
    locator.Provide(oxa::IAllocator::iid, &allocator);
    locator.Provide(oxa::ITracer::iid, &tracer);

    // The list only grows, so it is emptied before each strategy is built and destroyed.
    g_releases.clear();
    { oxa::FullServiceStrategy composite(&locator); }
    // The two strategies differ on purpose in this check: the full one lets go of the locator
    // first, the store one last. In both, the tracer goes before the allocator.
    EXPECT_EQ(g_releases, (std::vector<std::string>{"locator", "tracer", "allocator"}));

    g_releases.clear();
    { oxa::StoreServiceStrategy store(&locator); }
    EXPECT_EQ(g_releases, (std::vector<std::string>{"tracer", "allocator", "locator"}));
}

// A host allocator that dies with its last reference and notes whether its blocks were all back.
std::atomic<int> g_allocator_blocks_at_death{-1};

// Starts with one reference that belongs to its creator and deletes itself at zero, so it must be
// made with new.
class DyingAllocator : public oxa::IAllocator {
public:
    uint32_t AddRef() override { return ++refs_; }
    uint32_t Release() override {
        // The new count is kept in a local because the object may already be deleted when the
        // function returns.
        const uint32_t now = --refs_;
        if (now == 0) {
            // Has to be recorded before the delete, since blocks_ disappears with the object.
            g_allocator_blocks_at_death = blocks_;
            delete this;
        }
        return now;
    }
    oxa::result_t QueryInterface(oxa::iid_t id, void** out) override {
        *out = this;
        AddRef();
        return 0;
    }
    void* Allocate(size_t size) override {
        ++blocks_;
        return std::malloc(size);
    }
    void* Reallocate(void*, size_t) override { return nullptr; }
    void Free(void* block) override {
        --blocks_;
        std::free(block);
    }

private:
    std::atomic<uint32_t> refs_{1};
    int blocks_ = 0;
};

TEST(Factories, ObjectHoldingTheLastAllocatorReferenceFreesThroughItFirst) {
    RecordingTracer tracer;
    TestServiceLocator locator;
    auto* allocator = new DyingAllocator();
    locator.Provide(oxa::IAllocator::iid, allocator);
    locator.Provide(oxa::ITracer::iid, &tracer);
    void* out = nullptr;
    ASSERT_EQ(oxa::CreateLocatorObject<Valued<oxa::FullServiceStrategy>>(&locator, IValue::iid, &out), 0);
    // The locator must forget the allocator before the test drops its own reference, leaving the
    // created object as the sole owner.
    locator.Remove(oxa::IAllocator::iid);
    allocator->Release();  // now the object holds the only reference
    // Resets the marker so that a later 0 can only come from the allocator's death in the next
    // step.
    g_allocator_blocks_at_death = -1;
    // This release must destroy the object, free its block and only then drop the allocator. In
    // the opposite order the allocator would die with one block still out and record 1.
    static_cast<IValue*>(out)->Release();
    EXPECT_EQ(g_allocator_blocks_at_death.load(), 0);
}

// Fits a concrete factory type to the plain function shape that a class table entry stores.
oxa::result_t HandOutValued(oxa::IServiceLocator* locator, oxa::IObjectFactory** out) {
    return oxa::HandOutFactory<oxa::GenericObjectFactory<Valued<oxa::FullServiceStrategy>>>(locator, out);
}

// A light object that keeps services too (the thread-pool task shape).
class ServicedTask
    : public oxa::SimpleObjectBase<oxa::ObjectRootEx<oxa::FullServiceStrategy>, oxa::IRunnable> {
public:
    // Passes the locator down to the full strategy, which fetches and holds the services for the
    // life of the task.
    explicit ServicedTask(oxa::IServiceLocator* locator) : SimpleObjectBase(locator) {}
    void Run() override {}
};

TEST(Strategies, SimpleObjectBaseKeepsServicesUntilDestroyed) {
    Host host(true, true);
    const int32_t baseline = LiveCount();
    // A plain new gives the task its first reference, so the single Release below destroys it and
    // must return what the strategy took.
    auto* task = new ServicedTask(&host.locator);
    EXPECT_EQ(LiveCount(), baseline + 1);
    EXPECT_EQ(host.tracer.references(), 1);
    EXPECT_EQ(host.locator.references(), 1);
    task->Release();
    EXPECT_EQ(LiveCount(), baseline);
    EXPECT_EQ(host.tracer.references(), 0);
    EXPECT_EQ(host.allocator.references(), 0);
    EXPECT_EQ(host.locator.references(), 0);
}

// A factory whose own memory cannot be had.
class UnallocatableFactory : public oxa::GenericObjectFactory<Valued<oxa::FullServiceStrategy>> {
public:
    // A class-level operator new is used for the factory itself and throws before any constructor
    // runs, so the live count never rises.
    static void* operator new(size_t) { throw std::bad_alloc(); }
    static void operator delete(void* p) { ::operator delete(p); }
};

TEST(Factories, FactoryAllocationFailureIsTracedAndMapped) {
    Host host(true, true);
    const int32_t baseline = LiveCount();
    oxa::IObjectFactory* factory = nullptr;
    // The factory's own allocation fails, but the locator still works, so the failure can be
    // traced through it and returned as a code.
    EXPECT_EQ(oxa::HandOutFactory<UnallocatableFactory>(&host.locator, &factory), oxa::result::OutOfMemory);
    EXPECT_EQ(factory, nullptr);
    EXPECT_EQ(host.tracer.texts(), std::vector<std::string>{"Exception during object construction: std::bad_alloc"});
    EXPECT_EQ(LiveCount(), baseline);
}

TEST(Factories, ClassTableAndFactoryLifetime) {
    static const oxa::ClassEntry kTable[] = {{0x42, HandOutValued}};
    Host host(true, true);
    const int32_t baseline = LiveCount();
    // A non-null start value shows that a failed lookup overwrites the output with null.
    oxa::IObjectFactory* factory = reinterpret_cast<oxa::IObjectFactory*>(1);
    EXPECT_EQ(oxa::GetObjectFactoryFromTable(kTable, &host.locator, 0, &factory), 0x80000043u);
    EXPECT_EQ(factory, nullptr);
    ASSERT_EQ(oxa::GetObjectFactoryFromTable(kTable, &host.locator, 0x42, &factory), 0u);
    // The factory counts as a live object by itself, before it has created anything.
    EXPECT_EQ(LiveCount(), baseline + 1);
    void* p = nullptr;
    // Id 0 and the factory's own iid are both accepted. Each success adds a reference that is
    // released at once, so the final Release can reach 0.
    EXPECT_EQ(factory->QueryInterface(0, &p), 0);
    static_cast<oxa::IObject*>(p)->Release();
    EXPECT_EQ(factory->QueryInterface(oxa::IObjectFactory::iid, &p), 0);
    static_cast<oxa::IObject*>(p)->Release();
    EXPECT_EQ(static_cast<uint32_t>(factory->QueryInterface(IValue::iid, &p)), 0x80000001u);
    EXPECT_EQ(factory->Release(), 0u);
    EXPECT_EQ(LiveCount(), baseline);
    EXPECT_TRUE(host.tracer.texts().empty());
}

}  // namespace
