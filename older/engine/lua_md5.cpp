/*
 * Exposes the MD5 unit to Lua: the opener registers a one-entry function table, and the function
 * runs the string through Init, Update and Final.
 */
#include "older_engine/lua_md5.h"

extern "C" {
#include <lauxlib.h>
}

#include "older_engine/md5.h"

namespace {

int Hash(lua_State* L) {
    size_t length = 0;
    // The explicit length keeps embedded NUL bytes in the hash.
    const char* text = luaL_checklstring(L, 1, &length);
    Md5::Context context;
    Md5::Init(&context);
    // A Lua string may exceed what one update takes.
    while (length > 0) {
        const uint32_t piece = length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length);
        Md5::Update(&context, text, piece);
        text += piece;
        length -= piece;
    }
    unsigned char digest[16];
    Md5::Final(digest, &context);
    char hex[33];
    md5_to_hex(hex, digest);
    // Pushes the 32 digits without the closing NUL.
    lua_pushlstring(L, hex, 32);
    return 1;
}

const luaL_Reg kFunctions[] = {{"hash", Hash}, {nullptr, nullptr}};

}  // namespace

int luaopen_md5(lua_State* L) {
    luaL_register(L, "md5", kFunctions);
    return 1;
}
