// The Lua module "database": the rules' view of the bases, the global "Database".

#include "Database.h"
#include "lua_modules.h"
#include "tolua/wrap.h"

// Exposes IDatabaseToLua to Lua scripts: its GetTimestamp and CheckReputation methods and two
// reputation constants. OpenDatabaseLuaModule passes tolua_database_register to OpenLuaModule, and
// that function does the binding.
VEX_TOLUA_TYPE(IDatabaseToLua, "IDatabaseToLua");

int tolua_database_register(lua_State* L) {
    tolua::open(L);
    tolua::usertype(L, "IDatabaseToLua");
    // Registered because the class below names it as its base.
    tolua::usertype(L, "INonCopyable");
    tolua::module(L, nullptr, false);
    // Every beginmodule needs its endmodule, inner one first.
    tolua::beginmodule(L, nullptr);
    tolua::cclass(L, "IDatabaseToLua", "IDatabaseToLua", "INonCopyable", nullptr);
    tolua::beginmodule(L, "IDatabaseToLua");
    tolua::function(L, "GetTimestamp", tolua::method<&IDatabaseToLua::GetTimestamp, "GetTimestamp">::fn);
    tolua::function(L, "CheckReputation", tolua::method<&IDatabaseToLua::CheckReputation, "CheckReputation">::fn);
    tolua::constant(L, "REPUTATION_WHITE", REPUTATION_WHITE);
    tolua::constant(L, "REPUTATION_BLACK", REPUTATION_BLACK);
    tolua::endmodule(L);
    tolua::endmodule(L);
    return 0;
}

int OpenDatabaseLuaModule(lua_State* L) { return OpenLuaModule(L, tolua_database_register, "database"); }
