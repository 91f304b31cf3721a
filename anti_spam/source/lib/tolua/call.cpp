#include "tolua/call.h"

#include <lua.hpp>

#include "DIdavo/vex_log.h"

namespace {

// The message handler: runs on top of the raising function, so the traceback still shows it.
int LogTraceback(lua_State* L) {
    // Only a string is shown: lua_tostring would turn a number error into a string in place.
    const char* message = lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : nullptr;
    luaL_traceback(L, L, message, 1);
    vex_log_error("%hs", lua_tostring(L, -1));
    lua_settop(L, 1);
    return 1;
}

}  // namespace

int CallLua(lua_State* L, int arguments, int results) {
    const int function = lua_gettop(L) - arguments;
    // Without room for the handler the call still runs, only without a traceback.
    if (!lua_checkstack(L, 1)) {
        return lua_pcall(L, arguments, results, 0);
    }
    lua_pushcfunction(L, LogTraceback);
    lua_insert(L, function);
    const int status = lua_pcall(L, arguments, results, function);
    lua_remove(L, function);
    return status;
}
