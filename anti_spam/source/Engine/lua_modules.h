#pragma once

// Openers of the engine's own Lua modules. Each registers its module in protected mode and
// returns 1, or logs the Lua error and returns 0; a failure never reaches the panic handler.

struct lua_State;

int tolua_iputils_open(lua_State* L);
int tolua_InterpreterAPI_open(lua_State* L);
int tolua_DNSPreprocessContext_open(lua_State* L);
int luaopen_DNSPreprocessContext(lua_State* L);

// The registration functions behind the openers, for callers that run them with
// RunLuaRegistration to tell a memory error from another failure.
int tolua_iputils_register(lua_State* L);
int tolua_DNSPreprocessContext_register(lua_State* L);

// Runs a registration function in protected mode with the module name as its argument and gives
// the Lua status; a failure is logged with the module's name and its error popped.
int RunLuaRegistration(lua_State* L, int (*registration)(lua_State*), const char* module_name);
// The same, as an opener's result: 1, or 0 on failure.
int OpenLuaModule(lua_State* L, int (*registration)(lua_State*), const char* module_name);

// The text of the Lua error value at index, without converting anything (no allocation).
const char* LuaErrorText(lua_State* L, int index);
