// STAND-INS; see SessionStandIns.h.

#include "SessionStandIns.h"

#include <new>

#include "DIdavo/VEXError.h"
#include "DIdavo/VexMemory.h"
#include "tolua/call.h"

#include <lua.hpp>

// A null result from the allocation and an exception from the constructor both end as
// VEX_ERROR_NO_MEMORY.
int CreateIpAnalyzer(IpAnalyzer::IpAnalyzer** out, lua_State*, const VEXAllocator* allocator, const char*) {
    if (out == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    try {
        *out = vex::New<IpAnalyzer::IpAnalyzer>(allocator, allocator);
    } catch (...) {
        return VEX_ERROR_NO_MEMORY;
    }
    return *out != nullptr ? VEX_OK : VEX_ERROR_NO_MEMORY;
}

void DestroyIpAnalyzer(IpAnalyzer::IpAnalyzer* analyzer, const VEXAllocator* allocator) {
    if (analyzer == nullptr)
        return;
    vex::Delete(allocator, analyzer);
}

// Asks a global function of the scripts. If it is missing or its call fails, the analyzer counts
// as disabled.
bool IsIpAnalyzerEnabled(lua_State* L) {
    if (L == nullptr || !lua_checkstack(L, 2))
        return false;
    lua_getglobal(L, "IsIpAnalyzerEnabled");
    if (!lua_isfunction(L, -1)) {
        lua_pop(L, 1);
        return false;
    }
    if (CallLua(L, 0, 1) != LUA_OK) {
        lua_pop(L, 1);
        return false;
    }
    const bool enabled = lua_toboolean(L, -1) != 0;
    // Each path after the global is fetched pops one value, so the Lua stack returns to its
    // earlier height.
    lua_pop(L, 1);
    return enabled;
}
