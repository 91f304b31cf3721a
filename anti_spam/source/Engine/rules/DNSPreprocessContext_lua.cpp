// The Lua module "DNSPreprocessContext".

#include "DNSPreprocessContext.h"
#include "lua_bindings.h"
#include "lua_modules.h"

namespace {

using C = DNSPreprocessContext;
using tolua::method;

}  // namespace

// Registers the class in the global table with its operations and list types. The calls work on
// the Lua stack, so each beginmodule needs its endmodule, the class closing before the global
// table. No constructor is registered, so scripts work on an object that C++ gives them.
int tolua_DNSPreprocessContext_register(lua_State* L) {
    tolua::open(L);
    tolua::usertype(L, "DNSPreprocessContext");
    tolua::module(L, nullptr, false);
    tolua::beginmodule(L, nullptr);
    tolua::cclass(L, "DNSPreprocessContext", "DNSPreprocessContext", "", nullptr);
    tolua::beginmodule(L, "DNSPreprocessContext");
    tolua::function(L, "DNSChecker_AddIPFrom", method<&C::DNSChecker_AddIPFrom, "DNSChecker_AddIPFrom">::fn);
    tolua::function(L, "DNSChecker_AddHELO", method<&C::DNSChecker_AddHELO, "DNSChecker_AddHELO">::fn);
    tolua::function(L, "DNSChecker_AddMailFrom", method<&C::DNSChecker_AddMailFrom, "DNSChecker_AddMailFrom">::fn);
    tolua::function(L, "DNSChecker_AddSPF", method<&C::DNSChecker_AddSPF, "DNSChecker_AddSPF">::fn);
    // Scripts pass these to DNSChecker_EndOfRBLs, which switches on the same enum values, 1 to 3.
    tolua::constant(L, "DNSCHECKER_RBL_TYPE_RBL", C::DNSCHECKER_RBL_TYPE_RBL);
    tolua::constant(L, "DNSCHECKER_RBL_TYPE_SURBL", C::DNSCHECKER_RBL_TYPE_SURBL);
    tolua::constant(L, "DNSCHECKER_RBL_TYPE_VEX_SURBL", C::DNSCHECKER_RBL_TYPE_VEX_SURBL);
    tolua::function(L, "DNSChecker_AddRBL", method<&C::DNSChecker_AddRBL, "DNSChecker_AddRBL">::fn);
    tolua::function(L, "DNSChecker_EndOfRBLs", method<&C::DNSChecker_EndOfRBLs, "DNSChecker_EndOfRBLs">::fn);
    tolua::endmodule(L);
    tolua::endmodule(L);
    return 0;
}

// Goes through OpenLuaModule because the registration can raise Lua errors, which need a protected
// call around them.
int tolua_DNSPreprocessContext_open(lua_State* L) {
    return OpenLuaModule(L, tolua_DNSPreprocessContext_register, "DNSPreprocessContext");
}

// Lua's require looks for a C function called luaopen_ plus the module name, so this name must
// match the module's.
int luaopen_DNSPreprocessContext(lua_State* L) {
    return tolua_DNSPreprocessContext_open(L);
}
