#pragma once

// The one way engine code enters Lua.

struct lua_State;

// Calls the function under the `arguments` values on top of the stack in protected mode, as
// lua_pcall does, and gives the Lua status. A raised error is logged at level error with its
// stack traceback, taken where it was raised (lost once the call has unwound); the error value
// itself is left as it was. Afterwards the stack is as before the function was pushed, plus the
// results, or plus the error value alone on a failure.
[[nodiscard]] int CallLua(lua_State* L, int arguments, int results);
