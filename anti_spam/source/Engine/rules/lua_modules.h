#pragma once

// Openers of the engine's own Lua modules. Each registers its module in protected mode and
// returns 1, or logs the Lua error and returns 0; a failure never reaches the panic handler.

#include "tolua/registration.h"

struct lua_State;

int tolua_iputils_open(lua_State* L);
// "common_tolua": TimeUtils, Hashes and md5.
int tolua_TimeUtils_open(lua_State* L);
int tolua_InterpreterAPI_open(lua_State* L);
int tolua_DNSPreprocessContext_open(lua_State* L);
int luaopen_DNSPreprocessContext(lua_State* L);

// The registration functions behind the openers, for callers that run them with
// RunLuaRegistration to tell a memory error from another failure.
int tolua_iputils_register(lua_State* L);
int tolua_TimeUtils_register(lua_State* L);
int tolua_DNSPreprocessContext_register(lua_State* L);
