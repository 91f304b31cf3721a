/*
 * Times three costs of running Lua rules: opening the InterpreterAPI module, calling a bound
 * function from a script, and a bare loop with or without the check timer. Each benchmark creates
 * its own Session, which loads one small script and calls its global functions by name.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "CheckTimer.h"
#include "DIdavo/VEXAllocator.h"
#include "LuaSession.h"
#include "lua_modules.h"
#include "tolua/call.h"

namespace {

struct Session {
    Session() {
        const char rules[] =
            "function PreprocessDNS() end\n"
            "a = IpUtils.create_ip_v4() b = IpUtils.create_ip_v4()\n"
            "function calls(n) local f = IpUtils.is_equal for i = 1, n do f(a, b) end end\n"
            "function spin(n) local x = 0 for i = 1, n do x = x + i end return x end\n";
        const LuaChunkBuffer chunk{rules, sizeof rules - 1};
        if (CreateLuaSession(&session, vex_get_allocator(), &chunk, 1) != 0) {
            std::abort();
        }
        L = session->GetLuaState();
    }
    ~Session() { LuaSession::Destroy(session); }

    // Passes one argument and asks for no results. Emptying the stack afterwards also removes
    // anything a failed call left there, so repeated calls do not make it grow.
    void Call(const char* function, lua_Integer n) {
        lua_getglobal(L, function);
        lua_pushinteger(L, n);
        (void)CallLua(L, 1, 0);
        lua_settop(L, 0);
    }

    LuaSession* session = nullptr;
    lua_State* L = nullptr;
};

void BM_OpenInterpreterAPI(benchmark::State& state) {
    Session s;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tolua_InterpreterAPI_open(s.L));
    }
}
BENCHMARK(BM_OpenInterpreterAPI);

void BM_WrapperCall(benchmark::State& state) {
    Session s;
    constexpr lua_Integer kCalls = 1000;
    for (auto _ : state) {
        s.Call("calls", kCalls);
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_WrapperCall);

// Each loop step is a handful of instructions; items are loop steps.
void BM_LuaLoop(benchmark::State& state) {
    Session s;
    CFLibCheckTimer timer;
    const bool hooked = state.range(0) != 0;
    if (hooked) {
        timer.SetLuaState(s.L);
        timer.Start(60000);
    } else {
        // Clears any hook already on the state, so that this run is a true baseline.
        lua_sethook(s.L, nullptr, 0, 0);
    }
    constexpr lua_Integer kSteps = 100000;
    for (auto _ : state) {
        s.Call("spin", kSteps);
    }
    // Detaches the timer while the Lua state still exists.
    timer.SetLuaState(nullptr);
    state.SetItemsProcessed(state.iterations() * kSteps);
    state.SetLabel(hooked ? "with count hook" : "without hook");
}
BENCHMARK(BM_LuaLoop)->Arg(0)->Arg(1);

}  // namespace
