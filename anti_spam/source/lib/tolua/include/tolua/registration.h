#pragma once

// Running a Lua module's registration so that a failure never reaches the panic handler.

struct lua_State;

// Runs a registration function in protected mode with the module name as its argument and gives
// the Lua status; a failure is logged with the module's name and its error popped.
[[nodiscard]] int RunLuaRegistration(lua_State* L, int (*registration)(lua_State*), const char* module_name);
// The same, as an opener's result: 1, or 0 on failure.
int OpenLuaModule(lua_State* L, int (*registration)(lua_State*), const char* module_name);

// Runs the registration, then sets the global `global_name` to the object as a user value of
// `type`; false when either step failed (logged by the registration, or out of memory).
bool OpenModuleAndPublish(lua_State* L, int (*registration)(lua_State*), const char* module_name, void* object,
                          const char* type, const char* global_name);

// The text of the Lua error value at index, without converting anything (no allocation).
const char* LuaErrorText(lua_State* L, int index);
