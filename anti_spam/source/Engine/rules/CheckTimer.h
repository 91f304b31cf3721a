#pragma once

// The per-check time limit of the rule scripts, shared by every sub-context of a check. The
// check context names it CFLibCheckContext::Timer.
//
// While a Lua state is recorded, an instruction-count hook in that state raises "timeout" once
// the limit has passed, so a looping rule ends at the limit even when it calls no engine
// operation; the flag stays set, so pcall cannot keep the rule alive. Recording the state
// installs the hook and clearing it removes it.

#include <cstdint>

struct lua_State;

class CFLibCheckTimer {
public:
    // Microseconds of a clock into *micros; 0 on success, else the failing call's result.
    using Clock = int (*)(int64_t* micros);

    explicit CFLibCheckTimer(Clock clock = MonotonicClock) : clock_(clock) {}
    ~CFLibCheckTimer();
    CFLibCheckTimer(const CFLibCheckTimer&) = delete;
    CFLibCheckTimer& operator=(const CFLibCheckTimer&) = delete;

    void Start(uint32_t limit_ms);
    bool IsExpired();
    // Throws tolua::Timeout when a Lua state is recorded and the limit has passed; the binding
    // wrapper that called the operation turns it into the Lua error "timeout".
    void RaiseIfExpired();

    // Records the state of the running check (null clears it) with its count hook.
    void SetLuaState(lua_State* L);
    lua_State* GetLuaState() const { return lua_; }
    uint32_t GetLimit() const { return limit_; }

    static int MonotonicClock(int64_t* micros);

    // Makes L's hook slot empty: no timer is recorded for it yet.
    static void ClearTimerSlot(lua_State* L);
    static constexpr int kHookInstructions = 10000;

    // The count hook's test: a recorded state, a limit, and the limit passed.
    bool HookSaysExpired() { return ExpiredForLua(); }

private:
    bool ExpiredForLua();
    bool ReadClock(int64_t* micros);

    uint32_t limit_ = 0;
    int64_t start_ = 0;
    bool expired_ = false;
    lua_State* lua_ = nullptr;
    Clock clock_;
};
