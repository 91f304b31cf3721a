// The rule interface's methods over the real message check context of a plain message.

#include <gtest/gtest.h>

#include "binding_fixture.h"
#include "context_harness.h"
#include "lua_calls.h"
#include "testing/engine/log_capture.h"

namespace bindingtest {
namespace {

class ContextCallsTest : public BindingTest {};

TEST_F(ContextCallsTest, EveryMethodRunsOnAPlainMessage) {
    msgtest::Harness harness;
    harness.lua = L;
    harness.Load("From: a@example.test\r\nTo: b@example.test\r\nSubject: plain\r\n\r\nJust words.\r\n");
    VEXMsgCheckContext& context = harness.Build();
    SetGlobal("ctx", static_cast<InterpreterAPI*>(&context), "InterpreterAPI");
    int calls = 0;
    for (const std::string& call : AllLuaCalls()) {
        EXPECT_EQ(Run("local ok, e = pcall(function() " + call + " end) if not ok then error(e, 0) end"), "")
            << call;
        ++calls;
    }
    EXPECT_EQ(calls, static_cast<int>(kInterpreterAPIOperationCount));
    // SetRate(3) then AddRate(3) ran on the context itself.
    EXPECT_EQ(Eval("tostring(ctx:GetRate()) .. select('#', ctx:CallFilter())"), "6.02");
    // Anything but a filtration result of this check reaches the context as null.
    vextest::LogCapture log;
    EXPECT_EQ(Eval("ctx:GetCategoryIDFromMsgPartData(ctx, 0)"), "0.0");
    EXPECT_TRUE(log.Contains("GetCategoryIDFromMsgPartData: cf_result is NULL"));
}

}  // namespace
}  // namespace bindingtest
