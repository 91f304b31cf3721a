// The Lua module "common_tolua": a clock, CRC-32 and MD5 sums of texts for the rules.

#include <sys/time.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "DIdavo/digest_utils.h"
#include "lua_modules.h"
#include "tolua/wrap.h"

namespace {

// 32 lower-case hexadecimal digits and their NUL.
struct Md5String {
    // The 33rd byte belongs to the NUL. SetBuffer never writes it, so the text stays terminated
    // after a rule assigns to it.
    char buffer[33];
};

}  // namespace

// The literal has to match the name passed to usertype, cclass and push_new below, because Lua
// knows the type by that string.
VEX_TOLUA_TYPE(Md5String, "md5::string");

namespace {

// Lua source for md5.hash: it reads the buffer of the object md5.str returns, so a rule gets the
// sum as a plain string.
const char kEmbedded[] = "\nfunction md5.hash(from)\nreturn md5.str(from).buffer\nend ";

// Counts up to the first NUL, so a Lua string with an embedded zero byte is summed only as far as
// that byte.
size_t TextLength(const char* text) {
    return text == nullptr ? 0 : strlen(text);
}

int GetTickCount(lua_State* L) {
    tolua::Err err;
    if (!tolua::check_number(L, 1, false, &err) || !tolua::check_number(L, 2, false, &err) ||
        !tolua::check_noobj(L, 3, &err)) {
        tolua::raise(L, "#ferror in function 'GetTickCount'.", &err);
    }
    // Zeroed first, so a failed gettimeofday yields zero seconds and microseconds; its -1 status
    // then reaches Lua as 4294967295.
    timeval now{};
    const int result = gettimeofday(&now, nullptr);
    lua_pushnumber(L, static_cast<uint32_t>(result));
    lua_pushnumber(L, static_cast<uint32_t>(now.tv_sec));
    lua_pushnumber(L, static_cast<uint32_t>(now.tv_usec));
    return 3;
}

// A Lua number as a 64-bit integer; what lies outside its range gives the lowest one.
int64_t InitialValue(double value) {
    // The upper bound is 2^63 because INT64_MAX has no exact double. Casting a double outside the
    // range would be undefined behaviour.
    if (std::isnan(value) || value >= 9223372036854775808.0 || value < -9223372036854775808.0) {
        return INT64_MIN;
    }
    return static_cast<int64_t>(value);
}

int Crc32(lua_State* L) {
    tolua::Err err;
    if (!tolua::check_number(L, 1, false, &err) || !tolua::check_string(L, 2, false, &err) ||
        !tolua::check_noobj(L, 3, &err)) {
        tolua::raise(L, "#ferror in function 'CRC32'.", &err);
    }
    // Only the low 32 bits survive: -1 gives 0xFFFFFFFF, 4294967301 gives 5, and NaN gives 0
    // because INT64_MIN has an empty low half.
    const auto initial = static_cast<uint32_t>(static_cast<uint64_t>(InitialValue(lua_tonumber(L, 1))));
    const char* text = lua_tostring(L, 2);
    // An earlier sum passed as the initial value continues it: CRC32(CRC32(0, "ab"), "cd") equals
    // CRC32(0, "abcd").
    const uLong crc = crc32(initial, reinterpret_cast<const Bytef*>(text), static_cast<uInt>(TextLength(text)));
    lua_pushnumber(L, static_cast<uint32_t>(crc));
    return 1;
}

int Str(lua_State* L) {
    tolua::Err err;
    if (!tolua::check_string(L, 1, false, &err) || !tolua::check_noobj(L, 2, &err)) {
        tolua::raise(L, "#ferror in function 'str'.", &err);
    }
    const char* text = lua_tostring(L, 1);
    auto* sum = static_cast<Md5String*>(tolua::alloc_block(L, sizeof(Md5String)));
    if (sum == nullptr) {
        return luaL_error(L, "not enough memory");
    }
    md5_buffer_hex(text == nullptr ? "" : text, TextLength(text), sum->buffer);
    if (!tolua::push_new(L, sum, "md5::string", &tolua::collect_copy<Md5String>, &tolua::destroy_copy<Md5String>,
                         false)) {
        return luaL_error(L, "not enough memory");
    }
    return 1;
}

Md5String* BufferSelf(lua_State* L) {
    auto* object = tolua::is_usertype(L, 1, "const md5::string") ? static_cast<Md5String*>(tolua::to_object(L, 1))
                                                                 : nullptr;
    if (object == nullptr) {
        tolua::raise_invalid_field_self(L, "variable", "buffer");
    }
    return object;
}

int GetBuffer(lua_State* L) {
    // lua_pushstring copies the text, so the result outlives the object it was read from.
    lua_pushstring(L, BufferSelf(L)->buffer);
    return 1;
}

int SetBuffer(lua_State* L) {
    Md5String* object = BufferSelf(L);
    tolua::Err err;
    // Nil and a wrong type both end in the same error, which names argument 2 and the expected
    // "string".
    if (lua_isnil(L, 2) || !tolua::check_string(L, 2, false, &err)) {
        err = tolua::Err{2, "string"};
        tolua::raise(L, "#vinvalid type in variable assignment.", &err);
    }
    // At most 32 bytes are copied and a shorter text is padded with zeros, so nothing of the old
    // sum remains behind it.
    strncpy(object->buffer, lua_tostring(L, 2), 32);
    return 0;
}

}  // namespace

int tolua_TimeUtils_register(lua_State* L) {
    tolua::open(L);
    tolua::usertype(L, "md5::string");
    tolua::module(L, nullptr, false);
    tolua::beginmodule(L, nullptr);

    tolua::module(L, "TimeUtils", false);
    tolua::beginmodule(L, "TimeUtils");
    tolua::function(L, "GetTickCount", GetTickCount);
    tolua::endmodule(L);

    tolua::module(L, "Hashes", false);
    tolua::beginmodule(L, "Hashes");
    tolua::function(L, "CRC32", Crc32);
    tolua::endmodule(L);

    tolua::module(L, "md5", false);
    tolua::beginmodule(L, "md5");
    // The class is nested as md5.string, so the standard string library keeps its global name.
    tolua::cclass(L, "string", "md5::string", "", tolua::collect_copy<Md5String>);
    tolua::beginmodule(L, "string");
    tolua::variable(L, "buffer", GetBuffer, SetBuffer);
    tolua::endmodule(L);
    tolua::function(L, "str", Str);
    tolua::endmodule(L);

    // Runs after md5 is registered, since defining md5.hash indexes that table; the - 1 leaves out
    // the literal's NUL.
    tolua::run_embedded(L, kEmbedded, sizeof kEmbedded - 1);
    tolua::endmodule(L);
    return 1;
}

int tolua_TimeUtils_open(lua_State* L) {
    return OpenLuaModule(L, tolua_TimeUtils_register, "common_tolua");
}
