/*
 * Finds the host in a URL for the rule scripts and declares the parser and environment interfaces
 * to Lua. A parse fills two buffers inside the object and returns one of them, so the next call
 * overwrites an earlier result. The parser crosses the create and destroy functions as an untyped
 * pointer. Each module opener hands its own registration function to one common loader.
 */
#include "SurblParser.h"

#include <cstring>
#include <new>

#include "DIdavo/VEXError.h"
#include "DIdavo/VexMemory.h"
#include "ExtractUrlHost.h"
#include "lua_modules.h"
#include "tolua/wrap.h"

VEX_TOLUA_TYPE(engine::ISurblParser, "ISurblParser");
VEX_TOLUA_TYPE(engine::IEnvironment, "IEnvironment");

const char* SurblParserImpl::Parse(const char* text, bool second) {
    first_[0] = '\0';
    second_[0] = '\0';
    if (text == nullptr)
        return nullptr;
    // Each limit is 1024, one below the buffer size, which leaves room for a terminating zero.
    const uint64_t found = ExtractUrlHost(allocator_, context_, text, strlen(text), first_, kBufferSize - 1,
                                          second_, kBufferSize - 1);
    if (found == 0)
        return nullptr;
    return second ? second_ : first_;
}

void* CreateSurblParser(const void* library_context, const VEXAllocator* allocator) {
    // The pointer turns into void* as an ISurblParser, so DestroySurblParser has to cast back to
    // that interface first and from there to the implementation.
    return static_cast<engine::ISurblParser*>(vex::NewOrThrow<SurblParserImpl>(
        allocator, static_cast<const dynamic_context_t*>(library_context), allocator));
}

void DestroySurblParser(void* parser, const VEXAllocator* allocator) {
    if (parser == nullptr)
        return;
    auto* own = static_cast<SurblParserImpl*>(static_cast<engine::ISurblParser*>(parser));
    vex::Delete(allocator, own);
}

namespace {

// Both modules declare one class of the module "engine" on the common base.
void RegisterEngineClass(lua_State* L, const char* name, const char* method, lua_CFunction fn) {
    tolua::open(L);
    tolua::usertype(L, name);
    tolua::usertype(L, "INonCopyable");
    tolua::module(L, nullptr, false);
    // The three levels opened here, the globals, engine and the class, must each be closed by one
    // endmodule below.
    tolua::beginmodule(L, nullptr);
    tolua::module(L, "engine", false);
    tolua::beginmodule(L, "engine");
    tolua::cclass(L, name, name, "INonCopyable", nullptr);
    tolua::beginmodule(L, name);
    tolua::function(L, method, fn);
    tolua::endmodule(L);
    tolua::endmodule(L);
    tolua::endmodule(L);
}

}  // namespace

int tolua_surbl_parser_tolua_register(lua_State* L) {
    RegisterEngineClass(L, "ISurblParser", "Parse", tolua::method<&engine::ISurblParser::Parse, "Parse">::fn);
    return 0;
}

int tolua_environment_register(lua_State* L) {
    RegisterEngineClass(L, "IEnvironment", "GetEnvironmentVar",
                        tolua::method<&engine::IEnvironment::GetEnvironmentVar, "GetEnvironmentVar">::fn);
    return 0;
}

int OpenSurblParserLuaModule(lua_State* L) {
    return OpenLuaModule(L, tolua_surbl_parser_tolua_register, "surbl_parser_tolua");
}

int OpenEnvironmentLuaModule(lua_State* L) {
    return OpenLuaModule(L, tolua_environment_register, "environment");
}
