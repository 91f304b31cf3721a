/*
 * Checks the reference-counting object model: interface queries, shared counts, destruction and
 * the module-wide number of live objects. The tests wrap small classes in oxa::Object or
 * oxa::AutoObject, or build on SimpleObjectBase, then drive them through interface pointers.
 * g_destroyed records destructor runs of TwoFaced and LiveCount() reads the module's counter. Both
 * outlive a single test, so a test resets the first and compares the second with a baseline taken
 * at its start.
 */
#include "oxa/rtl/object_impl.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct IFirst : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x11110001;
    using base_interface = oxa::IObject;
    virtual int First() = 0;
};
// A versioned chain: the second version answers to both ids through one pointer.
struct IFirst2 : IFirst {
    static constexpr oxa::iid_t iid = 0x11110002;
    using base_interface = IFirst;
    virtual int FirstAgain() = 0;
};
struct ISecond : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x22220001;
    using base_interface = oxa::IObject;
    virtual int Second() = 0;
};

// A plain int is enough even for the threaded test: the one expected destruction happens before
// the joins, and the value is read after them.
int g_destroyed = 0;

class TwoFaced : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public IFirst2, public ISecond {
public:
    using Interfaces = oxa::Interfaces<IFirst2, ISecond>;
    ~TwoFaced() { ++g_destroyed; }
    int First() override { return 1; }
    int FirstAgain() override { return 11; }
    int Second() override { return 2; }
};

using Shell = oxa::Object<TwoFaced>;

int32_t LiveCount() { return oxa::detail::ModuleLiveObjectCount().load(); }

TEST(ObjectModel, QueriesAnswerEveryIdOfEachChain) {
    const int32_t baseline = LiveCount();
    g_destroyed = 0;
    auto* object = new Shell();
    EXPECT_EQ(LiveCount(), baseline + 1);
    IFirst2* primary = object;

    struct Case {
        oxa::iid_t iid;
        // The cast to the interface has to come before the conversion to void*, because the two
        // interface chains sit at different addresses in the object.
        void* expected;
    } cases[] = {
        {0, static_cast<IFirst2*>(object)},
        {IFirst::iid, static_cast<IFirst2*>(object)},
        {IFirst2::iid, static_cast<IFirst2*>(object)},
        {ISecond::iid, static_cast<ISecond*>(object)},
    };
    for (const auto& c : cases) {
        void* out = nullptr;
        ASSERT_EQ(primary->QueryInterface(c.iid, &out), 0) << std::hex << c.iid;
        EXPECT_EQ(out, c.expected);
        // The count is 1 from new, 2 after the query, and 1 again here. Casting the untyped
        // pointer to IObject works because each chain starts with IObject at the address returned.
        EXPECT_EQ(static_cast<oxa::IObject*>(out)->Release(), 1u);
    }
    EXPECT_NE(cases[3].expected, cases[0].expected);

    // A non-null start value proves that the failed query itself writes null.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(static_cast<uint32_t>(primary->QueryInterface(0x99999999, &out)), 0x80000001u);
    EXPECT_EQ(out, nullptr);

    // Counting through the second interface acts on the same count.
    ISecond* second = object;
    EXPECT_EQ(second->AddRef(), 2u);
    EXPECT_EQ(primary->Release(), 1u);
    EXPECT_EQ(g_destroyed, 0);
    EXPECT_EQ(second->Release(), 0u);
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_EQ(LiveCount(), baseline);
}

class Throwing : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public IFirst {
public:
    using Interfaces = oxa::Interfaces<IFirst>;
    // The bases are complete when this throws, but the destructor of the derived object never
    // runs, so the live count has to be given back on another path.
    Throwing() { throw std::runtime_error("no"); }
    int First() override { return 0; }
};

TEST(ObjectModel, ThrowingConstructorGivesTheCountBack) {
    const int32_t baseline = LiveCount();
    EXPECT_THROW(new oxa::Object<Throwing>(), std::runtime_error);
    EXPECT_EQ(LiveCount(), baseline);
}

TEST(ObjectModel, ConcurrentLastReleasesDestroyOnce) {
    // The outcome depends on thread timing, so one round proves little; many rounds give the two
    // releases more chances to overlap.
    for (int round = 0; round < 200; ++round) {
        g_destroyed = 0;
        auto* object = new Shell();
        // Raises the count to 2, one reference for each thread; whichever releases last destroys
        // the object.
        object->AddRef();
        IFirst2* p = object;
        std::thread a([p] { p->Release(); });
        std::thread b([p] { p->Release(); });
        a.join();
        b.join();
        ASSERT_EQ(g_destroyed, 1);
    }
}

TEST(ObjectModel, RefPtrSelfAssignmentKeepsTheObject) {
    g_destroyed = 0;
    auto* object = new Shell();
    // Adopt takes over the reference that new created and adds none, which is why the single
    // Reset() at the end destroys the object.
    oxa::RefPtr<IFirst2> ref = oxa::RefPtr<IFirst2>::Adopt(object);
    // With a count of 1, releasing the old pointer before adding a reference to the new one would
    // destroy the object in both of these lines.
    ref = ref;
    ref.Reset(ref.get());
    EXPECT_EQ(g_destroyed, 0);
    EXPECT_EQ(ref->First(), 1);
    ref.Reset();
    EXPECT_EQ(g_destroyed, 1);
}

class Task : public oxa::SimpleObjectBase<oxa::ObjectRootEx<oxa::NoServiceStrategy>, oxa::IRunnable> {
public:
    void Run() override { ran = true; }
    bool ran = false;
};

TEST(ObjectModel, SimpleObjectBaseCountsAndLeavesOutAloneOnUnknownId) {
    const int32_t baseline = LiveCount();
    auto* task = new Task();
    EXPECT_EQ(LiveCount(), baseline + 1);
    // Unlike TwoFaced above, this base leaves the out pointer untouched on an unknown id, so the
    // marker value 1 must survive.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(static_cast<uint32_t>(task->QueryInterface(0x1234, &out)), 0x80000001u);
    EXPECT_EQ(out, reinterpret_cast<void*>(1));
    ASSERT_EQ(task->QueryInterface(oxa::IRunnable::iid, &out), 0);
    static_cast<oxa::IRunnable*>(out)->Run();
    EXPECT_TRUE(task->ran);
    // The successful query added a second reference, so two releases are needed: one for out and
    // one for the original pointer.
    EXPECT_EQ(task->Release(), 1u);
    EXPECT_EQ(task->Release(), 0u);
    EXPECT_EQ(LiveCount(), baseline);
}

TEST(ObjectModel, AutoObjectIgnoresCounting) {
    // The object has static storage and must not be deleted by its count. Release() answers 0
    // repeatedly and the object still works, so the reference from the query needs no matching
    // release.
    static oxa::AutoObject<TwoFaced> instance;
    EXPECT_EQ(instance.Release(), 0u);
    EXPECT_EQ(instance.Release(), 0u);
    void* out = nullptr;
    ASSERT_EQ(instance.QueryInterface(ISecond::iid, &out), 0);
    EXPECT_EQ(static_cast<ISecond*>(out)->Second(), 2);
}

}  // namespace
