/*
 * Follows a session from creation to destruction, including refused arguments, a resolver whose
 * release fails and a context that lacks interfaces. The tests create sessions over databases
 * opened by a harness or by hand, and read return codes, log lines and the allocator's block
 * count. A handle points to a cell that holds the session, so it is cast to void** before it goes
 * back to the engine. The last test leaves the engine out and exercises the spam probability
 * object on its own.
 */
#include <gtest/gtest.h>

#include "BuiltinParts.h"
#include "Database.h"
#include "SpamProbability.h"
#include "engine_harness.h"

namespace sessiontest {
namespace {

TEST(Session, CreatesAndDestroysWithoutLeaks) {
    EngineHarness h;
    ASSERT_EQ(h.OpenBase("function Interpret(ctx) end", vextest::BaseBuilder().RealtimeTimestamp(1700000000)),
              0);
    // Counted after the base is open, so the database's own blocks are part of the baseline and
    // only what the session takes can make a difference.
    const size_t before = h.alloc().live_blocks();
    vextest::LogCapture log;
    void* handle = nullptr;
    ASSERT_EQ(h.engine()->SessionCreate(h.database(), nullptr, &handle), 0);
    EXPECT_FALSE(log.Contains("no section with lantrel bases stamp"));
    EngineCheckOptions options{};
    // The size leaves out the array's terminating zero, which is not part of the message.
    ASSERT_EQ(h.engine()->Check(nullptr, kMessage, sizeof kMessage - 1, 1, static_cast<void**>(handle),
                                &options, nullptr, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(h.engine()->SessionDestroy(static_cast<void**>(handle)), 0);
    EXPECT_EQ(h.alloc().live_blocks(), before) << h.alloc().LeakReport();
}

TEST(Session, ABaseWithoutTheRealTimeStampStillGivesASession) {
    EngineHarness h;
    ASSERT_EQ(h.OpenBase("function Interpret(ctx) ctx:SetRegister(16, 3) end"), 0);
    vextest::LogCapture log;
    Session s(h);
    ASSERT_EQ(s.code(), 0);
    EXPECT_TRUE(log.Contains("SessionCreate: no section with lantrel bases stamp. Base corrupted"));
    EXPECT_EQ(SessionOf(s.handle())->state().lantrel_proxy, nullptr);
    // The rules still run without the proxy: the check succeeds and yields a result, so a missing
    // stamp costs only that part of the session.
    ASSERT_EQ(s.Check(kMessage), 0);
    EXPECT_EQ(s.Result()->code, 1);
}

TEST(Session, RefusesMissingDatabasesAndArguments) {
    EngineHarness h;
    void* handle = nullptr;
    void* empty = nullptr;
    // A null database, or a cell holding null, gives code 0 and leaves the handle null. A caller
    // must therefore test the handle as well as the code.
    EXPECT_EQ(h.engine()->SessionCreate(nullptr, nullptr, &handle), 0);
    EXPECT_EQ(h.engine()->SessionCreate(&empty, nullptr, &handle), 0);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(h.engine()->SessionDestroy(nullptr), 1);

    // A cell whose object gives no database.
    struct NoDatabase : Database {
        using Database::Database;
        Database* Self() override { return nullptr; }
    };
    NoDatabase none(h.context(), h.alloc());
    void* cell = &none;
    EXPECT_EQ(h.engine()->SessionCreate(&cell, nullptr, &handle), 2);
}

// Counts how often the default resolver is made and released. The members are static because the
// hooks are plain functions with no object to carry state. The counts last for the whole process,
// so the exact numbers expected below rely on no other test using these hooks.
struct ResolverLog {
    static inline int inits = 0;
    static inline int destroys = 0;
    static int Init(dynamic_context_t*, const VEXAllocator*, DnsResolver::IResolver*, VEXDNSResolver** out) {
        ++inits;
        *out = reinterpret_cast<VEXDNSResolver*>(&inits);
        return 0;
    }
    static int FailDestroy(dynamic_context_t*, const VEXAllocator*, VEXDNSResolver*) {
        ++destroys;
        return 10;
    }
};

TEST(Session, AGivenResolverStaysAndAFailingDefaultOneStillFreesTheRest) {
    EngineHarness h;
    ASSERT_EQ(h.OpenBase("function Interpret(ctx) end"), 0);
    const DefaultResolverHooks hooks{ResolverLog::Init, ResolverLog::FailDestroy};
    SetDefaultResolverHooks(&hooks);
    const size_t before = h.alloc().live_blocks();

    int resolver = 0;
    EngineSessionParameters parameters{};
    // A resolver given by the caller stays the caller's: the session neither makes a default one
    // nor releases this one, so both counts remain 0.
    parameters.resolver = &resolver;
    void* handle = nullptr;
    ASSERT_EQ(h.engine()->SessionCreate(h.database(), &parameters, &handle), 0);
    EXPECT_EQ(ResolverLog::inits, 0);
    EXPECT_EQ(h.engine()->SessionDestroy(static_cast<void**>(handle)), 0);
    EXPECT_EQ(ResolverLog::destroys, 0);

    vextest::LogCapture log;
    ASSERT_EQ(h.engine()->SessionCreate(h.database(), nullptr, &handle), 0);
    EXPECT_EQ(ResolverLog::inits, 1);
    // The failure code 10 is passed on to the caller, but destruction does not stop there: the
    // block count below must be back at the baseline.
    EXPECT_EQ(h.engine()->SessionDestroy(static_cast<void**>(handle)), 10);
    EXPECT_EQ(ResolverLog::destroys, 1);
    EXPECT_TRUE(log.Contains("SessionDestroy failed: DestroyDefaultDNSResolverWrapper returned [10]"));
    // Takes the hooks out again before they go out of scope and before other tests create
    // sessions.
    SetDefaultResolverHooks(nullptr);
    EXPECT_EQ(h.alloc().live_blocks(), before) << h.alloc().LeakReport();
}

// Builds the context by hand with just the engine interface registered, so the lookups of the
// filtration and transcode interfaces fail.
TEST(Session, AContextWithoutFiltrationGives4) {
    vextest::CountingAllocator alloc;
    vextest::TempDir dir;
    dynamic_context_t* context = CreateDynamicContext(alloc);
    IVHLibraryInitCallback(context, alloc, nullptr, 0);
    RegisterEngineInterface(context);
    auto* engine = static_cast<EngineInterface*>(context_find_interface(context, kEngineInterfaceId));
    vextest::BaseBuilder().RuleChunks({kOptions}).Write(dir / "base.fs");
    void* database = nullptr;
    ASSERT_EQ(engine->DataBaseOpen(alloc, (dir / "base.fs").c_str(), &database), 0);
    {
        vextest::LogCapture log;
        void* handle = nullptr;
        EXPECT_EQ(engine->SessionCreate(&database, nullptr, &handle), 4);
        EXPECT_TRUE(log.Contains("SessionCreate: Can't get cf interface"));
        EXPECT_TRUE(log.Contains("SessionCreate: Can't get transcode interface"));
        // Despite code 4 a handle was given out, and it has to be destroyed before the database
        // and then the context are released.
        EXPECT_EQ(engine->SessionDestroy(static_cast<void**>(handle)), 0);
    }
    engine->DataBaseFree(&database);
    DestroyDynamicContext(context);
}

TEST(SpamProbabilityState, RefusesARepeatedProbabilityAndGrowsItsIdList) {
    vextest::CountingAllocator alloc;
    SpamProbability probability(alloc);
    EXPECT_EQ(probability.Get(), -1);
    // With nothing set, asking for a rule gives 1 for an id that was never added. Once a list is
    // stored, ids outside it give 0, as the last line shows.
    EXPECT_EQ(probability.HasRule(5), 1);
    EXPECT_EQ(probability.Set(0, nullptr, 0), 0);
    EXPECT_EQ(probability.Set(50, nullptr, 0), 0);
    // The first value above 0 holds until Reset: the refused 60 leaves 50 in place. This is why
    // Reset comes before each later Set.
    EXPECT_EQ(probability.Set(60, nullptr, 0), -1);
    EXPECT_EQ(probability.Get(), 50);

    probability.Reset();
    std::vector<int32_t> ids(70);
    for (int i = 0; i < 70; ++i)
        ids[i] = i * 3;
    // 64 ids still fit in the built-in storage, while 70 move the list to a larger one with room
    // for 100. The ids are multiples of 3, so the last is 207 and 1 is not among them.
    EXPECT_EQ(probability.Set(10, ids.data(), 64), 0);
    EXPECT_TRUE(probability.ids().is_inline());
    probability.Reset();
    EXPECT_EQ(probability.Set(10, ids.data(), 70), 0);
    EXPECT_FALSE(probability.ids().is_inline());
    EXPECT_EQ(probability.ids().capacity(), 100);
    EXPECT_EQ(probability.HasRule(69 * 3), 1);
    EXPECT_EQ(probability.HasRule(1), 0);
}

}  // namespace
}  // namespace sessiontest
