/*
 * Tests the ways between the engine and a rule session: typed calls into Lua, the DNS context that
 * scripts fill, and the handling of failures. LuaFunction finds a global function by name, and
 * Call follows a signature whose letters before the arrow describe arguments and those after it
 * results, each matched by a Value pointer. DNSPreprocessContext gathers zones until a call ends
 * the list and hands it to the checker. Failures come back as codes or exceptions, and the tests
 * also compare the depth of the Lua stack, which each entry must leave unchanged.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "DIdavo/VEXError.h"
#include "DNSPreprocessContext.h"
#include "LuaFunction.h"
#include "LuaSession.h"
#include "dns_checker_probe.h"
#include "test_bases.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "tolua/registration.h"
#include "tolua/tolua.h"

using namespace enginetest;
using LuaAPI::LuaFunction;
using LuaAPI::Value;

namespace {

class TypedCallTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char rules[] =
            "function PreprocessDNS() end\n"
            "function triple() return 1, 'ok', nil end\n"
            "function table_result() return {} end\n"
            "function echo(...) called = (called or 0) + 1 return ... end\n"
            "function two() return 'skip', 'kept' end\n"
            "function fails() error('bad') end\n"
            "function numbers() return '12', 7 end\n";
        // The terminating zero is not part of the chunk, hence the minus one.
        const LuaChunkBuffer chunk{rules, sizeof rules - 1};
        ASSERT_EQ(CreateLuaSession(&session_, alloc_, &chunk, 1), 0);
        L = session_->GetLuaState();
    }
    void TearDown() override {
        LuaSession::Destroy(session_);
        // The session is destroyed first; blocks still alive after that were leaked by it or by
        // the test's own objects.
        EXPECT_EQ(alloc_.live_blocks(), 0u);
    }
    vextest::CountingAllocator alloc_;
    LuaSession* session_ = nullptr;
    lua_State* L = nullptr;
};

TEST_F(TypedCallTest, CallsConvertAndRestoreTheStack) {
    Value number;
    Value text;
    // Starts as a boolean, so the Nil found later must come from the call.
    Value nothing(true);
    {
        // The block ends the function object's life before the stack is checked, so what its
        // destructor does is covered as well.
        LuaFunction fn(L, "triple", nullptr, nullptr);
        // There are no arguments, so all three pointers are results in order: 1, 'ok' and nil. A
        // nil is accepted where a string is asked for.
        EXPECT_EQ(fn.Call("->nss", &number, &text, &nothing), 0);
    }
    EXPECT_EQ(number.GetKind(), Value::Number);
    EXPECT_EQ(number.AsNumber(), 1);
    EXPECT_EQ(text.AsString(), "ok");
    EXPECT_EQ(nothing.GetKind(), Value::Nil);
    EXPECT_STREQ(nothing.GetKindName(), "Nil");

    // The rows cover a result of the wrong type, an argument of the wrong type, an argument type
    // that is not supported, a function that raises, and a letter that is let through with 0.
    struct Case {
        const char* function;
        const char* signature;
        int code;
    } cases[] = {
        {"table_result", "->n", 4},
        {"echo", "n->s", 3},
        {"echo", "a", 2},
        {"fails", "->n", 6},
        {"echo", "x", 0},
    };
    for (const Case& c : cases) {
        const int top = lua_gettop(L);
        // Only the signature "a" gets an array. For "n->s" the text is the wrong type on purpose.
        // With "->n" there are no arguments, so the first pointer, input, is taken as the place
        // for the result.
        Value input(c.signature[0] == 'a' ? Value::OfKind(Value::Array) : Value("text"));
        Value output;
        // Set to 0 in each round, since echo counts its calls here.
        RunLua(L, "called = 0");
        {
            LuaFunction fn(L, c.function, nullptr, nullptr);
            EXPECT_EQ(fn.Call(c.signature, &input, &output), c.code) << c.function << " " << c.signature;
        }
        EXPECT_EQ(lua_gettop(L), top);
        if (c.code == 3) {
            // Arguments are checked before the call, so echo never ran.
            EXPECT_EQ(EvalLua(L, "called"), "0");
        }
    }

    Value kept;
    {
        LuaFunction fn(L, "two", nullptr, nullptr);
        // The star drops one result and takes no pointer: 'skip' is passed over and 'kept' lands
        // in the only Value.
        EXPECT_EQ(fn.Call("->*s", &kept), 0);
    }
    EXPECT_EQ(kept.AsString(), "kept");
    Value first;
    Value second;
    {
        LuaFunction fn(L, "numbers", nullptr, nullptr);
        // Results are converted the way Lua does it: the string '12' is read as the number 12, and
        // the number 7 as the string "7".
        EXPECT_EQ(fn.Call("->ns", &first, &second), 0);
    }
    EXPECT_EQ(first.AsNumber(), 12);
    EXPECT_EQ(second.AsString(), "7");
    Value in_number(2.5);
    Value in_flag(false);
    Value out_number;
    Value out_flag;
    {
        LuaFunction fn(L, "echo", nullptr, nullptr);
        // The pointers follow the signature, first both arguments and then both results. As echo
        // returns what it gets, the outputs must equal the inputs.
        EXPECT_EQ(fn.Call("nb->nb", &in_number, &in_flag, &out_number, &out_flag), 0);
        // A null signature is refused with 1, and the same object could be called before it.
        EXPECT_EQ(fn.Call(nullptr), 1);
    }
    EXPECT_EQ(out_number.AsNumber(), 2.5);
    EXPECT_FALSE(out_flag.AsBoolean());
    // Nothing is left over from any of the calls above.
    EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(TypedCallTest, ConstructionAndValueErrors) {
    // The inner catch compares the text and throws the error on, so that EXPECT_THROW can still
    // check its type.
    EXPECT_THROW(
        {
            try {
                LuaFunction fn(L, "missing", nullptr, nullptr);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Unknown lua function");
                throw;
            }
        },
        std::runtime_error);
    // A null name is a different error from an unknown one and has its own exception type.
    EXPECT_THROW(LuaFunction(L, nullptr, nullptr, nullptr), LuaAPI::Err);
    // The third argument is Lua code that runs before the function is used. Both a text that does
    // not compile and one that raises make the constructor throw.
    EXPECT_THROW(LuaFunction(L, "echo", "this is not lua", nullptr), std::runtime_error);
    EXPECT_THROW(LuaFunction(L, "echo", "error('no')", nullptr), std::runtime_error);
    {
        // The prologue runs during construction and the epilogue at destruction, so both leave
        // their mark although the function is never called.
        LuaFunction fn(L, "echo", "prologue_ran = true", "epilogue_ran = true");
        EXPECT_EQ(EvalLua(L, "prologue_ran"), "true");
    }
    EXPECT_EQ(EvalLua(L, "epilogue_ran"), "true");
    EXPECT_EQ(lua_gettop(L), 0);

    EXPECT_THROW(Value(static_cast<const char*>(nullptr)), std::logic_error);
    try {
        Value("text").AsNumber();
        // Reached only if AsNumber on a text did not throw.
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "type mismatch");
    }
    std::ostringstream out;
    out << Value(true) << "," << Value(1.5) << "," << Value("s") << "," << Value::OfKind(Value::Array);
    // An array has no printed form and gives a fixed text instead of an error.
    EXPECT_EQ(out.str(), "true,1.5,s,Not supported type yet");
    EXPECT_STREQ(LuaAPI::GetErrorText(6), "pcall returnend error status");
    EXPECT_STREQ(LuaAPI::GetErrorText(7), "Unknown error occured");
    // A code outside the known ones gets the same text as 7.
    EXPECT_STREQ(LuaAPI::GetErrorText(99), "Unknown error occured");
}

TEST(DNSPreprocessContextTest, ListsReachTheChecker) {
    vextest::CountingAllocator alloc;
    {
        // The context lives in an inner block, so its memory is back before the blocks are counted
        // at the end.
        DNSPreprocessContext context(alloc);
        const dns_checker* checker = context.GetChecker();
        ASSERT_NE(checker, nullptr);
        // The rows build on one another in a single context, so their order matters. A list that
        // is accepted gives its index among the lists of its type, so the second DNSBL list gives
        // 1.
        struct Case {
            int zones;
            int type;
            int result;
            size_t pending_after;
        } cases[] = {
            {2, 1, 0, 0},  // first DNSBL list
            {1, 1, 1, 0},  // second DNSBL list
            {1, 2, 0, 0},  // first SURBL list
            {3, 0, 0, 3},  // type 0 keeps the zones
            {0, 3, 0, 0},  // the kept zones become the first own SURBL list
            {2, 4, 0, 0},  // an unknown type drops them
        };
        for (const Case& c : cases) {
            for (int i = 0; i < c.zones; ++i) {
                ASSERT_EQ(context.DNSChecker_AddRBL("zone.example", 5), 0u);
            }
            EXPECT_EQ(context.DNSChecker_EndOfRBLs(c.type), c.result);
            EXPECT_EQ(context.GetPendingCount(), c.pending_after);
        }
        EXPECT_EQ(CheckerListCount(checker, 1), 2u);
        EXPECT_EQ(CheckerListCount(checker, 2), 1u);
        ASSERT_EQ(CheckerListCount(checker, 3), 1u);
        // The three zones came from the row with type 0, which kept them pending; the row with
        // type 3 added none of its own.
        EXPECT_EQ(CheckerZones(checker, 3, 0).size(), 3u);
        // Ending a list with no zones gives 0 and, as the later count of 2 shows, adds no list.
        EXPECT_EQ(context.DNSChecker_EndOfRBLs(1), 0);  // nothing pending

        vextest::LogCapture log;
        // A null zone is refused with 1 and logged with its parameters.
        EXPECT_EQ(context.DNSChecker_AddRBL(nullptr, 5), 1u);
        EXPECT_TRUE(log.Contains("DNSPreprocessContext::DNSChecker_AddRBL: invalid parameters NULL, 5"));
        // A zone longer than the room left in the checker's pool needs a new block, which the
        // allocator refuses, so the checker refuses the list.
        ASSERT_EQ(context.DNSChecker_AddRBL(std::string(20000, 'r').c_str(), 1), 0u);
        // Allocation is refused only now, after the long zone was stored, so the failure falls on
        // handing over the list.
        alloc.FailAll();
        EXPECT_EQ(context.DNSChecker_EndOfRBLs(1), -1);
        alloc.FailNone();
        // The refused zones are dropped and not kept for the next list, and the lists the checker
        // already had stay.
        EXPECT_EQ(context.GetPendingCount(), 0u);
        EXPECT_EQ(CheckerListCount(checker, 1), 2u);
        context.DNSChecker_AddSPF();
        // AddSPF alone turns on none of the sender checks that are read here.
        EXPECT_EQ(EnabledSenderChecks(alloc, checker), 0u);
        context.DNSChecker_AddHELO();
        context.DNSChecker_AddMailFrom();
        // The two calls add up: the second does not replace the first.
        EXPECT_EQ(EnabledSenderChecks(alloc, checker), kHeloCheck | kMailFromCheck);

        alloc.FailAll();
        // Each of the ten attempts must report 3, so no zone slips in while memory is refused.
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(context.DNSChecker_AddRBL("full.example", 1), 3u);
        }
        alloc.FailNone();
    }
    EXPECT_EQ(alloc.live_blocks(), 0u);

    // Capturing starts before the context is built, because the message comes from its
    // constructor.
    vextest::LogCapture log;
    {
        // Memory is refused only during construction, which leaves a context without a checker.
        alloc.FailAll();
        DNSPreprocessContext context(alloc);
        alloc.FailNone();
        EXPECT_EQ(context.GetChecker(), nullptr);
        // Without a checker, zones are still taken in, ending the list gives 0 and AddIPFrom does
        // nothing harmful, so a script can run to its end.
        EXPECT_EQ(context.DNSChecker_AddRBL("kept.example", 1), 0u);
        EXPECT_EQ(context.DNSChecker_EndOfRBLs(1), 0);
        context.DNSChecker_AddIPFrom();
    }
    EXPECT_TRUE(log.Contains("DNSPreprocessContext: can't create dns_checker (3)"));
    EXPECT_EQ(alloc.live_blocks(), 0u);
}

TEST_F(TypedCallTest, DNSPreprocessContextMethodsFromLua) {
    // Uses the fixture's allocator, so TearDown also counts what the context failed to free.
    DNSPreprocessContext context(alloc_);
    // The scope is closed only after the last script, since ctx is used by all rows.
    tolua::begin_scope(L);
    // Only one zone gets through. A nil zone raises no error but is not added, and '7' is
    // converted to a number. The object counts as argument #1, so the number missing after the
    // zone is argument #3. With a dot instead of a colon, the 1 takes the object's place and is
    // reported as argument #1.
    struct Case {
        const char* code;
        const char* error;
    } cases[] = {
        {"ctx:DNSChecker_AddRBL(nil, 5)", ""},
        {"assert(ctx:DNSChecker_AddRBL('a.example', '7') == 0)", ""},
        {"assert(ctx:DNSChecker_EndOfRBLs(ctx.DNSCHECKER_RBL_TYPE_SURBL) == 0)", ""},
        {"ctx:DNSChecker_AddRBL('a.example')",
         "error in function 'DNSChecker_AddRBL'.\n     argument #3 is '[no object]'; 'number' expected.\n"},
        {"ctx.DNSChecker_EndOfRBLs(1)",
         "error in function 'DNSChecker_EndOfRBLs'.\n     argument #1 is 'number'; 'DNSPreprocessContext' expected.\n"},
        {"DNSPreprocessContext.DNSChecker_AddHELO(nil)", "invalid 'self' in function 'DNSChecker_AddHELO'"},
    };
    ASSERT_EQ(CallWithObject(L, "PreprocessDNS", &context, "DNSPreprocessContext"), 0);
    // The global gives the rows below access to the same context that PreprocessDNS received.
    ASSERT_EQ(SetGlobalObject(L, "ctx", &context, "DNSPreprocessContext"), LUA_OK);
    for (const Case& c : cases) {
        EXPECT_EQ(RunLua(L, c.code), c.error) << c.code;
    }
    tolua::end_scope(L);
    // No list of another type appeared, so the constant read from ctx was the SURBL type, 2.
    EXPECT_EQ(CheckerListCount(context.GetChecker(), 1) + CheckerListCount(context.GetChecker(), 3), 0u);
    ASSERT_EQ(CheckerListCount(context.GetChecker(), 2), 1u);
    // The list holds the one valid zone with the value 7, converted from the string '7'.
    EXPECT_EQ(CheckerZones(context.GetChecker(), 2, 0), (ZoneList{{"a.example", 7u}}));
}

// Every way the engine calls into a rule session: a failure logs the raised error's traceback
// and leaves the Lua stack as deep as it found it.
TEST_F(TypedCallTest, FailedEntriesLogTheTracebackAndKeepTheStackDepth) {
    // Defined only for the last row, where the error comes from a function called by the rule
    // function, not from the rule function itself.
    ASSERT_EQ(RunLua(L, "function GetDomainListForSGet() fails() end"), "");
    static const char kBroken[] = "error('run time')";
    static const char kUnloadable[] = "end end";
    // Only its address is used, as an object to pass; the rule functions here never touch it.
    int object = 0;
    struct Case {
        const char* what;
        // Each entry point has its own parameters and way of failing, so a row wraps it into a
        // call that gives back a plain code.
        std::function<int()> enter;
        int code;
        // True where running code raised the error. A function that does not exist and a chunk
        // that does not load never start running, so they have no traceback.
        bool traceback;
    } const cases[] = {
        {"a raising rule function", [&] { return CallWithObject(L, "fails", &object, "DNSPreprocessContext"); },
         29, true},
        {"a missing rule function", [&] { return CallWithObject(L, "missing", &object, "DNSPreprocessContext"); },
         29, false},
        {"a chunk that raises", [&] { return AddBufferToLua(L, {kBroken, sizeof kBroken - 1}, "broken"); }, 29,
         true},
        {"a chunk that does not load",
         [&] { return AddBufferToLua(L, {kUnloadable, sizeof kUnloadable - 1}, "unloadable"); }, 29, false},
        {"a raising registration",
         [&] { return RunLuaRegistration(L, [](lua_State* S) { return luaL_error(S, "no module"); }, "m"); }, 2,
         true},
        {"a raising typed call", [&] { return LuaFunction(L, "fails", nullptr, nullptr).Call(""); },
         LuaAPI::kPcallError, true},
        {"a raising domain list",
         [&] {
             LuaDomainList list;
             // This entry reports failure by throwing, so the code is taken from the exception to
             // fit the table. The 0 after it would mean that no error came.
             try {
                 session_->GetDomainListForSGet(&list);
             } catch (const VEXErrorException& error) {
                 return error.code;
             }
             return 0;
         },
         29, true},
    };
    // A value already on the stack shows that a failing entry removes neither too little nor too
    // much. With an empty stack, removing too much could go unnoticed.
    lua_pushliteral(L, "kept");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int top = lua_gettop(L);
        // A new capture for each row, so a traceback logged by an earlier one cannot count for
        // this one.
        vextest::LogCapture log(VEX_LOG_ERROR);
        EXPECT_EQ(c.enter(), c.code);
        // Compared after the call has returned, when the temporary LuaFunction of the typed call
        // is destroyed too.
        EXPECT_EQ(lua_gettop(L), top);
        EXPECT_EQ(log.Contains("stack traceback:"), c.traceback);
    }
    // The depth alone would not show a replaced value, so the content is checked as well.
    EXPECT_STREQ(lua_tostring(L, -1), "kept");
}

}  // namespace
