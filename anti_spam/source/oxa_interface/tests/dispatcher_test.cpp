/*
 * Drives InterfaceFuncCaller, which finds the engine behind a handle, calls one of its member
 * functions and turns whatever goes wrong into a result code and log lines. All tests go through
 * the same engine function, and the fake's control block decides what that function returns or
 * throws and records its arguments. A changed log level travels on this path too, being handed to
 * the interfaces at the next call.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "EngineBinding.h"
#include "fake_engine_fixture.h"

namespace {

using Strings = std::vector<std::string>;

class Dispatcher : public wrappertest::FakeEngineTest {
protected:
    int Call(void** handle) {
        // Starts at 77 so that a result the dispatcher failed to write would show.
        int result = 77;
        // The handle goes in twice: first to find the engine, then as the first argument of the
        // engine function itself.
        InterfaceFuncCaller(&result, handle, &EngineInterface::GetDBInfo, handle, &timestamp_);
        return result;
    }
    uint64_t timestamp_ = 0;
};

TEST_F(Dispatcher, ReachesTheEngineThroughTheHandleAndPassesEverythingThrough) {
    Bind();
    control_.codes[kSlotGetDBInfo] = 0;
    EXPECT_EQ(Call(database()), 0);
    const FakeEngineCall* call = control_.Last(kSlotGetDBInfo);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->args[0], reinterpret_cast<uintptr_t>(database()));
    EXPECT_EQ(call->args[1], reinterpret_cast<uintptr_t>(&timestamp_));
    // A non-zero code from the engine itself is passed back as it is, without an error line from
    // the dispatcher.
    control_.codes[kSlotGetDBInfo] = 17;
    EXPECT_EQ(Call(database()), 17);
    EXPECT_TRUE(Errors().empty());
}

TEST_F(Dispatcher, AMissingHandleOrEngineGivesItsCodeAndLines) {
    const std::string kInit = "InterfaceFuncCaller: VEXErrorException: VEX_ERROR_ENGINE_INIT";
    // An empty cell is a valid handle that points to null, which gives 28, while no handle at all
    // gives 1. The other two cases have a filled cell but no usable engine among the interfaces.
    struct Case {
        const char* name;
        int empty_engine_entry;
        int omit_engine;
        bool empty_cell;
        bool no_handle;
        int code;
        Strings lines;
    } cases[] = {
        {"empty cell", 0, 0, true, false, 28, {"Engine is not initialized correctly", kInit}},
        {"no handle",
         0,
         0,
         false,
         true,
         1,
         {"InterfaceFuncCaller: VEXErrorException: VEX_ERROR_INVALID_ARGUMENT"}},
        {"first engine entry without object",
         1,
         0,
         false,
         false,
         28,
         {"Can't query Engine interface", kInit}},
        {"no engine entry", 0, 1, false, false, 28, {"Can't query Engine interface", kInit}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The settings are changed between Unbind and Bind, so that each case gets a binding made
        // under its own settings.
        Unbind();
        control_.empty_engine_entry = c.empty_engine_entry;
        control_.omit_engine = c.omit_engine;
        control_.extra_interfaces = 1;
        Bind();
        void* empty = nullptr;
        log_.Clear();
        EXPECT_EQ(Call(c.no_handle ? nullptr : c.empty_cell ? &empty : database()), c.code);
        EXPECT_EQ(Errors(), c.lines);
        // Each of these failures is found before the engine is called.
        EXPECT_EQ(control_.call_count, 0u);
    }
}

// SetLogLevel itself calls no interface. The next dispatched call brings the new level to the
// engine and the two extra interfaces, three calls in all, and the one after adds none because the
// context has noted level 5.
TEST_F(Dispatcher, AChangedLogLevelReachesEveryInterfaceObjectOnce) {
    control_.extra_interfaces = 2;
    Bind();
    const int level = vex_get_log_level();
    EXPECT_EQ(Call(database()), 0);
    EXPECT_EQ(control_.set_log_level_calls, 0u);
    EXPECT_EQ(SetLogLevel(5), 0);
    EXPECT_EQ(control_.set_log_level_calls, 0u);
    EXPECT_EQ(Call(database()), 0);
    EXPECT_EQ(control_.set_log_level_calls, 3u);
    EXPECT_EQ(control_.last_log_level, 5);
    EXPECT_EQ(context_->log_level, 5u);
    EXPECT_EQ(Call(database()), 0);
    EXPECT_EQ(control_.set_log_level_calls, 3u);
    // The level outlives this test, so the one read at the start is put back.
    SetLogLevel(level);
}

TEST_F(Dispatcher, ExceptionsOfTheOperationBecomeCodes) {
    Bind();
    // A standard exception becomes the internal error and its text goes into the log. The engine's
    // own exception type, tried below, keeps the code it carries.
    control_.throws[kSlotGetDBInfo] = kFakeThrowStd;
    EXPECT_EQ(Call(database()), VEX_ERROR_INTERNAL);
    EXPECT_EQ(Errors(), Strings{"InterfaceFuncCaller: std::exception: fake engine failure"});
    log_.Clear();
    control_.throws[kSlotGetDBInfo] = kFakeThrowVex;
    control_.codes[kSlotGetDBInfo] = VEX_ERROR_LUA;
    EXPECT_EQ(Call(database()), VEX_ERROR_LUA);
    EXPECT_EQ(Errors(), Strings{"InterfaceFuncCaller: VEXErrorException: VEX_ERROR_LUA"});
}

}  // namespace
