#pragma once

// The rule scripts' Lua 5.1 module "md5": md5.hash(text) gives the 32 lower-case hexadecimal digits
// of the MD5 of every byte of the text (a number is taken in its string form; any other type
// raises the interpreter's argument error).

extern "C" {
#include <lua.h>
}

// Registers the global table "md5" and leaves it on the stack; the opener's signature.
int luaopen_md5(lua_State* L);
