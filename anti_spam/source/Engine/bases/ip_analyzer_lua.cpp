// The Lua module "IpAnalyzer" and the session's analyzer the rules see under that name.

#include <new>

#include "DIdavo/VEXError.h"
#include "DIdavo/VexMemory.h"
#include "DIdavo/vex_log.h"
#include "IpAnalyzer.h"
#include "LuaFunction.h"
#include "lua_bindings.h"
#include "tolua/registration.h"
#include "tolua/wrap.h"

// Ties the class to the Lua type name; the same string is registered and checked below, so all of
// them must change together.
VEX_TOLUA_TYPE(IpAnalyzer::IIpAnalyzer, "IIpAnalyzer");

namespace IpAnalyzer {

namespace {

using tolua::method;

// (self, address) of IsExternal and AddNewIp; raises the binding's errors.
IIpAnalyzer* SelfAndAddress(lua_State* L, const char* name, VEXIPAddress* address) {
    tolua::Err err;
    // Argument 3 must be absent, so extra arguments are an error. The nil test stands apart from
    // the type checks and fills in no error.
    if (!tolua::check_usertype(L, 1, "IIpAnalyzer", false, &err) ||
        !tolua::check_usertype(L, 2, "const VEXIPAddress", false, &err) || lua_isnil(L, 2) ||
        !tolua::check_noobj(L, 3, &err)) {
        // Reached with an empty err when nil was refused, so the expected type of argument 2 is
        // supplied here for the message.
        if (err.type == nullptr) err = tolua::Err{2, "const VEXIPAddress"};
        tolua::raise_function_error(L, name, err);
    }
    auto* self = static_cast<IIpAnalyzer*>(tolua::to_object(L, 1));
    // The checks accept the type, but the object pointer behind it can still be null. The code
    // after each raise relies on it not returning, since it goes on to use the pointer.
    if (self == nullptr) tolua::raise_invalid_self(L, name);
    const auto* value = static_cast<const VEXIPAddress*>(tolua::to_object(L, 2));
    if (value == nullptr) tolua::raise_function_error(L, name, tolua::Err{2, "const VEXIPAddress"});
    *address = *value;
    return self;
}

int LuaIsExternal(lua_State* L) {
    VEXIPAddress address{};
    IIpAnalyzer* self = SelfAndAddress(L, "IsExternal", &address);
    lua_pushboolean(L, self->IsExternal(address) ? 1 : 0);
    return 1;
}

int LuaAddNewIp(lua_State* L) {
    VEXIPAddress address{};
    IIpAnalyzer* self = SelfAndAddress(L, "AddNewIp", &address);
    lua_pushnumber(L, self->AddNewIp(address));
    return 1;
}

}  // namespace

// Registers the type names first, then opens three nested scopes: the globals, the IpAnalyzer
// table and the class. Each beginmodule needs its own endmodule, or later registrations would land
// in the wrong table.
int tolua_ip_analyzer_register(lua_State* L) {
    tolua::open(L);
    tolua::usertype(L, "IIpAnalyzer");
    tolua::usertype(L, "VEXIPAddress");
    tolua::module(L, nullptr, false);
    tolua::beginmodule(L, nullptr);
    tolua::module(L, "IpAnalyzer", false);
    tolua::beginmodule(L, "IpAnalyzer");
    // The null last argument gives the class no collector, so Lua never frees an analyzer; its
    // owner does so through DestroyIpAnalyzer.
    tolua::cclass(L, "IIpAnalyzer", "IIpAnalyzer", "", nullptr);
    tolua::beginmodule(L, "IIpAnalyzer");
    tolua::function(L, "SetStatThreshold", method<&IIpAnalyzer::SetStatThreshold, "SetStatThreshold">::fn);
    // These two take an address object and so use the handwritten wrappers above, while the
    // setters use the generated ones.
    tolua::function(L, "IsExternal", LuaIsExternal);
    tolua::function(L, "AddNewIp", LuaAddNewIp);
    tolua::function(L, "SetMaxCountThreshold", method<&IIpAnalyzer::SetMaxCountThreshold, "SetMaxCountThreshold">::fn);
    tolua::function(L, "SetMinCountThreshold", method<&IIpAnalyzer::SetMinCountThreshold, "SetMinCountThreshold">::fn);
    tolua::endmodule(L);
    tolua::endmodule(L);
    tolua::endmodule(L);
    return 1;
}

bool IsIpAnalyzerEnabled(lua_State* lua) {
    return LuaAPI::CallRuleSwitch(lua, "IsIpAnalyzerEnabled");
}

// Creates the analyzer and publishes it to the rules as globalName. On success the caller owns
// *out and must release it with DestroyIpAnalyzer and the same allocator, once no script can still
// use the global. On failure *out is null, and no exception leaves the function.
int CreateIpAnalyzer(IIpAnalyzer** out, lua_State* lua, const VEXAllocator* allocator, const char* globalName) {
    constexpr const char* kName = "CreateIpAnalyzer";
    if (out == nullptr || lua == nullptr || globalName == nullptr) return VEX_ERROR_INVALID_ARGUMENT;
    *out = nullptr;
    try {
        // The rules themselves decide which implementation is made. Even when switched off an
        // object is published, so scripts can call the same methods either way.
        if (IsIpAnalyzerEnabled(lua)) {
            *out = vex::New<IpAnalyzer>(allocator, allocator);
        } else {
            *out = vex::New<DisabledIpAnalyzer>(allocator);
        }
        if (*out == nullptr) throw std::bad_alloc();
        // A false result is handled as lack of memory and takes the same cleanup path as a failed
        // allocation.
        if (!OpenModuleAndPublish(lua, tolua_ip_analyzer_register, "ip_analyzer", *out, "IIpAnalyzer", globalName)) {
            throw std::bad_alloc();
        }
        return VEX_OK;
    } catch (const std::bad_alloc&) {
        vex_log_error("%hs out of memory", kName);
        // *out may still be null here, which DestroyIpAnalyzer accepts.
        DestroyIpAnalyzer(*out, allocator);
        *out = nullptr;
        return VEX_ERROR_NO_MEMORY;
    } catch (...) {
        vex_log_error("%hs unknown internal error occured", kName);
        DestroyIpAnalyzer(*out, allocator);
        *out = nullptr;
        return VEX_ERROR_INTERNAL;
    }
}

void DestroyIpAnalyzer(IIpAnalyzer* analyzer, const VEXAllocator* allocator) {
    if (analyzer == nullptr) return;
    vex::Delete(allocator, analyzer);
}

}  // namespace IpAnalyzer
