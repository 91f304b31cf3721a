/*
 * Tests the time limit on rules and the list of executed rules. The timer reads a fake clock, so a
 * limit is reached after a number of readings and not after real time. Expensive, bound into Lua,
 * asks the timer through g_timer, which SetUp points at the fixture's own timer. A test attaches
 * the Lua state and starts the timer before running a script, and the state must be detached
 * before the session is destroyed.
 */
#include <gtest/gtest.h>

#include <string>

#include "CheckTimer.h"
#include "LuaSession.h"
#include "ServiceCheckContext.h"
#include "test_bases.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "tolua/wrap.h"

using namespace enginetest;

namespace {

// A clock that moves one millisecond at every reading.
int64_t g_now = 0;
int g_clock_result = 0;
int FakeClock(int64_t* micros) {
    // A failing reading neither moves the clock nor writes the time.
    if (g_clock_result != 0) {
        return g_clock_result;
    }
    g_now += 1000;
    *micros = g_now;
    return 0;
}

// Expensive is a plain function and cannot see the fixture, so it reaches the timer through this
// global.
CFLibCheckTimer* g_timer = nullptr;

// A bound operation that holds an object with a destructor when the limit hits.
int Expensive() {
    // 300 characters do not fit into a string's inline buffer, so memory would be lost if the
    // error skipped the destructor.
    std::string held(300, 'x');
    g_timer->RaiseIfExpired();
    return static_cast<int>(held.size());
}

int RegisterExpensive(lua_State* L) {
    tolua::beginmodule(L, nullptr);
    tolua::function(L, "Expensive", tolua::method<&Expensive, "Expensive">::fn);
    tolua::endmodule(L);
    return 0;
}

class TimerTest : public LuaSessionTest {
protected:
    void SetUp() override {
        g_now = 0;
        g_clock_result = 0;
        LuaSessionTest::SetUp();
        // The protected run turns a Lua error during registration into a status the test can
        // check.
        ASSERT_EQ(tolua::protected_run(L, RegisterExpensive, nullptr), LUA_OK);
        g_timer = &timer_;
    }
    void TearDown() override {
        // The timer lets go of the state before the base class destroys it.
        timer_.SetLuaState(nullptr);
        LuaSessionTest::TearDown();
    }

    CFLibCheckTimer timer_{FakeClock};
};

TEST_F(TimerTest, LoopingRulesEndAtTheLimit) {
    // The loops cover plain Lua code, scripts that catch the error with pcall and go on, bound and
    // library calls, and endless tail calls.
    const char* const loops[] = {
        "while true do end",
        "while true do pcall(function() while true do end end) end",
        "while true do pcall(Expensive) end",
        "while true do rex_pcre.find('aaaa', 'a+') end",
        "local function f() return f() end f()",
    };
    for (const char* loop : loops) {
        timer_.SetLuaState(L);
        timer_.Start(100);
        // The text is exactly "timeout", with no position in front, even where the script tries to
        // catch it.
        EXPECT_EQ(RunLua(L, loop), "timeout") << loop;
        EXPECT_TRUE(timer_.IsExpired()) << loop;
        // The limit is in milliseconds and the clock in microseconds, so 100 means 100000, about a
        // hundred readings.
        EXPECT_GT(g_now, 100 * 1000) << loop;
        timer_.SetLuaState(nullptr);
    }
}

TEST_F(TimerTest, NoLimitOrNoTimerNeverExpires) {
    timer_.SetLuaState(L);
    // A limit of 0 means no limit.
    timer_.Start(0);
    EXPECT_EQ(RunLua(L, "for i = 1, 300000 do end assert(Expensive() == 300)"), "");
    EXPECT_FALSE(timer_.IsExpired());
    timer_.SetLuaState(nullptr);
    timer_.Start(1);
    // Without a Lua state the script is not stopped, although the limit of 1 ms is running.
    EXPECT_EQ(RunLua(L, "for i = 1, 300000 do end assert(Expensive() == 300)"), "");
    // The timer still measures by itself: 5000 microseconds more is past 1 ms.
    g_now += 5000;
    EXPECT_TRUE(timer_.IsExpired());
}

TEST_F(TimerTest, BoundOperationHittingTheLimitUnwindsItsObjects) {
    timer_.SetLuaState(L);
    timer_.Start(100);
    // The clock jumps past the limit before the script starts, so the timeout does not depend on a
    // long loop.
    g_now += 200 * 1000;
    EXPECT_EQ(RunLua(L, "Expensive()"), "timeout");
    EXPECT_EQ(RunLua(L, "local ok, e = pcall(Expensive) assert(not ok) Expensive()"), "timeout");
}

TEST_F(TimerTest, AFailingClockCountsAsExpired) {
    vextest::LogCapture log;
    timer_.Start(100);
    // The clock fails only after Start, which still got a valid reading.
    g_clock_result = -1;
    EXPECT_TRUE(timer_.IsExpired());
    EXPECT_TRUE(log.Contains("CFLibCheckContext: gettimeofday error (-1)"));
    timer_.SetLuaState(L);
    EXPECT_EQ(RunLua(L, "Expensive()"), "timeout");
}

TEST(ExecutedRulesTest, GrowsByFiveAndKeepsOrder) {
    vextest::CountingAllocator alloc;
    {
        // The inner block destroys the list before its memory is counted.
        ServiceCheckContext rules(alloc);
        EXPECT_EQ(rules.GetExecutedRulesCapacity(), 10u);
        for (int i = 0; i < 11; ++i) {
            ASSERT_EQ(rules.AddExecutedRule(("rule" + std::to_string(i)).c_str(), i), 0);
        }
        // Ten entries fill the first array; the eleventh makes it grow to 10 + 5.
        EXPECT_EQ(rules.GetExecutedRulesCapacity(), 15u);
        ASSERT_EQ(rules.GetExecutedRulesCount(), 11u);
        for (int i = 0; i < 11; ++i) {
            EXPECT_STREQ(rules.GetExecutedRules()[i].rule_id, ("rule" + std::to_string(i)).c_str());
            EXPECT_EQ(rules.GetExecutedRules()[i].value, i);
        }
        // A null id is refused with 1 and adds nothing.
        EXPECT_EQ(rules.AddExecutedRule(nullptr, 1), 1);
        // Four more entries bring the count from 11 to 15, so the next one has to grow the array.
        for (int i = 11; i < 15; ++i) {
            ASSERT_EQ(rules.AddExecutedRule("more", i), 0);
        }
        alloc.FailAll();
        EXPECT_EQ(rules.AddExecutedRule("grow", 1), 3);  // the array cannot grow
        alloc.FailNone();
        // A failed growth leaves count and capacity as they were, and the same call succeeds
        // later.
        EXPECT_EQ(rules.GetExecutedRulesCount(), 15u);
        EXPECT_EQ(rules.GetExecutedRulesCapacity(), 15u);
        ASSERT_EQ(rules.AddExecutedRule("grow", 1), 0);
        alloc.FailAll();
        // The array now has room, so the copy of the id is the allocation that fails.
        EXPECT_EQ(rules.AddExecutedRule("copy", 1), 3);  // the id cannot be copied
        alloc.FailNone();
        EXPECT_EQ(rules.GetExecutedRulesCount(), 16u);
        rules.Clear();
        EXPECT_EQ(rules.GetExecutedRulesCount(), 0u);
        EXPECT_EQ(rules.AddExecutedRule("after clear", 1), 0);
        // Clear gives up the array too, so the next entry grows it from 0 to 5.
        EXPECT_EQ(rules.GetExecutedRulesCapacity(), 5u);
    }
    EXPECT_EQ(alloc.live_blocks(), 0u);
    alloc.FailAll();
    ServiceCheckContext empty(alloc);
    // When the first array cannot be allocated, the object still exists with a capacity of 0.
    EXPECT_EQ(empty.GetExecutedRulesCapacity(), 0u);
}

}  // namespace
