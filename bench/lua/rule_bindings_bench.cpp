/*
 * Measures what the Lua binding of InterpreterAPI costs when the operations behind it do next to
 * nothing. Check owns the script session and the quiet context, and opens the module once in its
 * constructor, before Call pushes the context under that type name. The benchmarks time a whole
 * check, the opening of the module, and single method calls.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "DIdavo/VEXAllocator.h"
#include "InterpreterAPI.h"
#include "LuaSession.h"
#include "lua_modules.h"
#include "rule_bindings_types.h"
#include "testing/rules/null_rule_ops.h"
#include "tolua/call.h"
#include "tolua/tolua.h"

namespace {

// A context whose every operation answers at once, so the figures are the binding's own.
using QuietAPI = vextest::NullRuleOps<InterpreterAPI>;

struct Check {
    Check() {
        const char rules[] =
            "function PreprocessDNS() end\n"
            "function Interpret(ctx) return ctx:GetRate() end\n"
            "function rates(ctx, n) for i = 1, n do ctx:GetRate() end end\n";
        const LuaChunkBuffer chunk{rules, sizeof rules - 1};
        if (CreateLuaSession(&session, vex_get_allocator(), &chunk, 1) != 0) {
            std::abort();
        }
        L = session->GetLuaState();
        tolua_InterpreterAPI_open(L);
    }
    ~Check() { LuaSession::Destroy(session); }

    void Call(const char* function, lua_Integer n) {
        lua_getglobal(L, function);
        // The cast fixes the address to that of the InterpreterAPI base, since the type name is
        // what Lua knows the pointer by.
        tolua::push_usertype(L, static_cast<InterpreterAPI*>(&api), "InterpreterAPI");
        // Interpret declares just ctx, and Lua drops the surplus number; rates uses it as its loop
        // count.
        lua_pushinteger(L, n);
        (void)CallLua(L, 2, 0);
        lua_settop(L, 0);
    }

    QuietAPI api;
    LuaSession* session = nullptr;
    lua_State* L = nullptr;
};

// What the engine does per message around the rules: open the module, scope the check, call.
void BM_TrivialInterpret(benchmark::State& state) {
    Check c;
    for (auto _ : state) {
        tolua_InterpreterAPI_open(c.L);
        // The scope opens before the context is pushed and must be closed on each pass.
        tolua::begin_scope_protected(c.L);
        c.Call("Interpret", 0);
        tolua::end_scope_protected(c.L);
    }
    state.SetLabel("one check");
}
BENCHMARK(BM_TrivialInterpret)->Unit(benchmark::kMicrosecond);

void BM_OpenModuleWithMembers(benchmark::State& state) {
    Check c;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tolua_InterpreterAPI_open(c.L));
    }
}
BENCHMARK(BM_OpenModuleWithMembers)->Unit(benchmark::kMicrosecond);

// Items are GetRate calls from Lua.
void BM_GetRateCall(benchmark::State& state) {
    Check c;
    constexpr lua_Integer kCalls = 1000;
    for (auto _ : state) {
        c.Call("rates", kCalls);
    }
    // Pushing the context and entering Lua happen once per 1000 calls, so they barely weigh on the
    // figure per item.
    state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_GetRateCall);

}  // namespace
