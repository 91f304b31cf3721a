#include "CheckTimer.h"

#include <ctime>

#include "DIdavo/vex_log.h"
#include "tolua/tolua.h"

namespace {

CFLibCheckTimer*& TimerOf(lua_State* L) {
    return *static_cast<CFLibCheckTimer**>(lua_getextraspace(L));
}

void CountHook(lua_State* L, lua_Debug*);

void SetHookInterval(lua_State* L, int instructions) {
    lua_sethook(L, CountHook, LUA_MASKCOUNT, instructions);
}

void CountHook(lua_State* L, lua_Debug*) {
    CFLibCheckTimer* timer = TimerOf(L);
    if (timer != nullptr && timer->HookSaysExpired()) {
        // From now on every instruction raises again, so a rule that catches the error with
        // pcall meets it in its own next instruction and cannot loop on.
        SetHookInterval(L, 1);
        tolua::raise_timeout(L);
    }
}

}  // namespace

CFLibCheckTimer::~CFLibCheckTimer() {
    SetLuaState(nullptr);
}

int CFLibCheckTimer::MonotonicClock(int64_t* micros) {
    timespec now{};
    const int result = clock_gettime(CLOCK_MONOTONIC, &now);
    if (result != 0) {
        return result;
    }
    *micros = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    return 0;
}

bool CFLibCheckTimer::ReadClock(int64_t* micros) {
    const int result = clock_(micros);
    if (result != 0) {
        vex_log_error("CFLibCheckContext: gettimeofday error (%d)", result);
        return false;
    }
    return true;
}

void CFLibCheckTimer::Start(uint32_t limit_ms) {
    limit_ = limit_ms;
    expired_ = false;
    int64_t now = 0;
    if (ReadClock(&now)) {
        start_ = now;
    }
}

bool CFLibCheckTimer::IsExpired() {
    if (limit_ == 0) {
        return false;
    }
    if (expired_) {
        return true;
    }
    int64_t now = 0;
    if (!ReadClock(&now)) {
        return true;
    }
    // A clock that went back gives a huge unsigned difference and so counts as expired.
    if (static_cast<uint64_t>(now - start_) > static_cast<uint64_t>(limit_) * 1000) {
        expired_ = true;
        return true;
    }
    return false;
}

bool CFLibCheckTimer::ExpiredForLua() {
    if (lua_ == nullptr || limit_ == 0) {
        return false;
    }
    if (!expired_) {
        int64_t now = 0;
        if (ReadClock(&now)) {
            if (static_cast<uint64_t>(now - start_) <= static_cast<uint64_t>(limit_) * 1000) {
                return false;
            }
            expired_ = true;
        }
    }
    return true;
}

void CFLibCheckTimer::RaiseIfExpired() {
    if (ExpiredForLua()) {
        throw tolua::Timeout{};
    }
}

void CFLibCheckTimer::SetLuaState(lua_State* L) {
    if (lua_ != nullptr && TimerOf(lua_) == this) {
        // Outside a timed call the hook would only slow every instruction down.
        TimerOf(lua_) = nullptr;
        lua_sethook(lua_, nullptr, 0, 0);
    }
    lua_ = L;
    if (L != nullptr) {
        TimerOf(L) = this;
        SetHookInterval(L, kHookInstructions);
    }
}

void CFLibCheckTimer::ClearTimerSlot(lua_State* L) {
    TimerOf(L) = nullptr;
}
