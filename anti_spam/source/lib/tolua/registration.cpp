/*
 * Opens a Lua module from native code without letting a Lua error escape, and can then store one
 * native object in a global. Both steps run as C functions under a protected call and get their
 * inputs as light userdata. Registration comes first, since pushing an object needs its type
 * declared. A failure comes back as a status or false, with the error value already popped.
 */
#include "tolua/registration.h"

#include <lua.hpp>

#include "DIdavo/vex_log.h"
#include "tolua/call.h"
#include "tolua/tolua.h"

const char* LuaErrorText(lua_State* L, int index) {
    return lua_type(L, index) == LUA_TSTRING ? lua_tostring(L, index) : "(error object is not a string)";
}

namespace {

// Calls the registration with the module name, inside the protected call, where making the
// name's string may raise.
int CallRegistration(lua_State* L) {
    auto registration = reinterpret_cast<lua_CFunction>(lua_touserdata(L, 1));
    const char* name = static_cast<const char*>(lua_touserdata(L, 2));
    lua_settop(L, 0);
    lua_pushcfunction(L, registration);
    lua_pushstring(L, name);
    lua_call(L, 1, 0);
    return 0;
}

// Lives in the caller's frame; the protected call ends before that frame does, so its address is
// enough.
struct Publication {
    void* object;
    const char* type;
    const char* global_name;
};

int Publish(lua_State* L) {
    const auto* publication = static_cast<const Publication*>(lua_touserdata(L, 1));
    tolua::push_usertype(L, publication->object, publication->type);
    lua_setglobal(L, publication->global_name);
    return 0;
}

}  // namespace

bool OpenModuleAndPublish(lua_State* L, int (*registration)(lua_State*), const char* module_name, void* object,
                          const char* type, const char* global_name) {
    // Three slots for the function and the two pointers that RunLuaRegistration pushes.
    if (!lua_checkstack(L, 3) || RunLuaRegistration(L, registration, module_name) != LUA_OK) {
        return false;
    }
    Publication publication{object, type, global_name};
    if (tolua::protected_run(L, Publish, &publication) != LUA_OK) {
        // protected_run leaves its error value on the stack, while RunLuaRegistration has popped
        // its own.
        lua_pop(L, 1);
        return false;
    }
    return true;
}

int RunLuaRegistration(lua_State* L, int (*registration)(lua_State*), const char* module_name) {
    lua_pushcfunction(L, CallRegistration);
    lua_pushlightuserdata(L, reinterpret_cast<void*>(registration));
    lua_pushlightuserdata(L, const_cast<char*>(module_name));
    const int status = CallLua(L, 2, 0);
    if (status != LUA_OK) {
        // Logged before the pop, because the text belongs to the value on the stack.
        vex_log_error("%hs: registration failed (%hs)", module_name, LuaErrorText(L, -1));
        lua_pop(L, 1);
    }
    return status;
}

int OpenLuaModule(lua_State* L, int (*registration)(lua_State*), const char* module_name) {
    return RunLuaRegistration(L, registration, module_name) == LUA_OK ? 1 : 0;
}
