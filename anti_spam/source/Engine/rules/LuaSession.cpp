/*
 * Builds and owns the Lua state in which the rules run, with memory taken from the host's
 * allocator. Creating a session opens the libraries and restricts them, loads the script chunks,
 * lets the scripts' PreprocessDNS fill the DNS context, and in the full form then binds the host's
 * objects as globals. Calls into the state go through protected C functions that report through a
 * small argument struct, and Lua statuses become VEX codes on the way out. The services in
 * g_services supply the optional modules and factories, and a service left null is skipped.
 */
#include "LuaSession.h"

#include <new>

#include "CheckTimer.h"
#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "DIdavo/VexMemory.h"
#include "lua_modules.h"
#include "tolua/call.h"
#include "tolua/tolua.h"

extern "C" {
#include "lua-rex-pcre2.h"
}

namespace {

// Shared by all sessions and read without a lock. It must be set before the first session is
// created, and the destroy functions must still be there when a session ends.
LuaSessionServices g_services;

constexpr int kNoCode = -1;

// Only a failed allocation keeps its own code; every other Lua status becomes VEX_ERROR_LUA.
int StatusToCode(int status) {
    return status == LUA_ERRMEM ? VEX_ERROR_NO_MEMORY : VEX_ERROR_LUA;
}

// Lua assumes a shrink never fails: when the host refuses one, the old block still serves.
void* HostAlloc(void* ud, void* block, size_t old_size, size_t size) {
    auto* allocator = static_cast<const VEXAllocator*>(ud);
    if (size == 0) {
        VEXFree(allocator, block);
        return nullptr;
    }
    // For a new block Lua passes a type tag in old_size instead of a size, so this case must be
    // settled before old_size is compared below.
    if (block == nullptr) {
        return VEXMalloc(allocator, size);
    }
    void* resized = VEXRealloc(allocator, block, size);
    // A refused shrink from 64 to 32 bytes returns the old block, which is large enough. A refused
    // growth returns null, which Lua handles as a memory error, with the old block still valid.
    if (resized == nullptr && size <= old_size) {
        return block;
    }
    return resized;
}

// Reached only by an error outside any protected call. Lua aborts the process once this returns,
// so the log line is the last trace of the cause.
int Panic(lua_State* L) {
    vex_log_crit("LuaHolder: unprotected Lua error (%hs)", LuaErrorText(L, -1));
    return 0;
}

// ---- the rules' libraries ------------------------------------------------------------------

// print writes to the engine log: standard output carries the mail-server protocol.
int LogPrint(lua_State* L) {
    const int count = lua_gettop(L);
    luaL_Buffer buffer;
    luaL_buffinit(L, &buffer);
    for (int i = 1; i <= count; ++i) {
        if (i > 1) {
            luaL_addchar(&buffer, '\t');
        }
        // Honours __tostring and leaves the text on top of the stack, from where luaL_addvalue
        // takes it into the buffer.
        luaL_tolstring(L, i, nullptr);
        luaL_addvalue(&buffer);
    }
    luaL_pushresult(&buffer);
    vex_log_debug("%hs", lua_tostring(L, -1));
    return 0;
}

// load and loadstring take source text only: precompiled chunks can break the virtual machine.
int TextLoad(lua_State* L) {
    // The original load is upvalue 1. The script's mode argument is dropped and replaced with "t":
    // load(s, "r", "b", env) becomes a call with s, "r", "t" and env.
    const int count = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushvalue(L, 1);
    if (count >= 2) {
        lua_pushvalue(L, 2);
    } else {
        lua_pushnil(L);
    }
    lua_pushliteral(L, "t");
    int args = 3;
    // The environment is passed on only when the script gave one. An explicit nil would replace
    // the chunk's globals with nil instead of leaving the default.
    if (count >= 4) {
        lua_pushvalue(L, 4);
        args = 4;
    }
    lua_call(L, args, LUA_MULTRET);
    // The results lie above the script's own arguments, so the difference is their number; the nil
    // and message of a failed load pass through as they are.
    return lua_gettop(L) - count;
}

// Gives the largest positive numeric key, or 0 when there is none. For a table with the keys 1, 2
// and 7.5 the answer is 7.5. The key itself is kept in slot 2, so an integer key comes back as an
// integer.
int TableMaxn(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_Number max = 0;
    lua_pushinteger(L, 0);  // 2: the key that is the largest so far
    lua_pushnil(L);
    while (lua_next(L, 1) != 0) {
        // Drops the value and leaves the key on top, where lua_next expects it for the next step.
        lua_pop(L, 1);
        if (lua_type(L, -1) == LUA_TNUMBER && lua_tonumber(L, -1) > max) {
            max = lua_tonumber(L, -1);
            lua_pushvalue(L, -1);
            lua_replace(L, 2);
        }
    }
    lua_settop(L, 2);
    return 1;
}

// The table index must be absolute, because the nil pushed first would shift a relative one.
void ClearField(lua_State* L, int table, const char* name) {
    lua_pushnil(L);
    lua_setfield(L, table, name);
}

// Opens only what is listed here and in OpenRuleBaseLibraries; io and package, for example, are
// not opened.
int OpenLibraries(lua_State* L) {
    OpenRuleBaseLibraries(L);
    luaL_requiref(L, "math", luaopen_math, 1);
    lua_pop(L, 1);
    luaL_requiref(L, "os", luaopen_os, 1);
    lua_pop(L, 1);
    luaL_requiref(L, "rex_pcre", luaopen_rex_pcre2, 1);
    lua_pop(L, 1);

    // The compatibility functions this Lua build lacks.
    lua_getglobal(L, "table");
    lua_getfield(L, -1, "unpack");
    lua_setglobal(L, "unpack");
    lua_pushcfunction(L, TableMaxn);
    lua_setfield(L, -2, "maxn");
    lua_pop(L, 1);

    // Must come after the libraries are open: it wraps or removes functions that have to exist by
    // then, and opening os later would bring the cleared ones back.
    RestrictRuleLibraries(L);
    return 0;
}

int InitToluaRunTime(lua_State* L) {
    tolua::open(L);
    return 0;
}

// ---- calls into the state --------------------------------------------------------------------

struct GlobalObject {
    const char* name;
    void* object;
    const char* type;
};

int SetGlobalObjectImpl(lua_State* L) {
    auto* args = static_cast<GlobalObject*>(lua_touserdata(L, 1));
    tolua::push_usertype(L, args->object, args->type);
    lua_setglobal(L, args->name);
    return 0;
}

struct CallArgs {
    const char* name;
    void* object;
    const char* type;
    int code;
};

int CallWithObjectImpl(lua_State* L) {
    auto* args = static_cast<CallArgs*>(lua_touserdata(L, 1));
    // Only a real function is accepted here; a table with a __call metamethod is reported as
    // missing.
    if (lua_getglobal(L, args->name) != LUA_TFUNCTION) {
        lua_pop(L, 1);
        vex_log_error("LuaFunction: no function with name %hs", args->name);
        args->code = VEX_ERROR_LUA;
        return 0;
    }
    if (!lua_checkstack(L, 1)) {
        lua_pop(L, 1);
        vex_log_error("LuaFunction: no memory for %d arguments to make function call(%hs)", 1, args->name);
        args->code = VEX_ERROR_NO_MEMORY;
        return 0;
    }
    tolua::push_usertype(L, args->object, args->type);
    // The inner protected call allows an error of the script to be logged and turned into a code
    // here. Errors raised while pushing the object go to the caller's protected_run.
    const int status = CallLua(L, 1, 0);
    if (status != LUA_OK) {
        vex_log_error("LuaFunction: lua_pcall returned %i(%hs)", status, LuaErrorText(L, -1));
        lua_pop(L, 1);
        args->code = VEX_ERROR_LUA;
        return 0;
    }
    args->code = VEX_OK;
    return 0;
}

struct DomainArgs {
    int code;
};

// Calls the rules' function and copies its answer into a plain table {norm1, raw1, norm2, ...}
// of strings, so that the C++ side later reads it without any Lua call that may raise.
int ReadDomainsImpl(lua_State* L) {
    auto* args = static_cast<DomainArgs*>(lua_touserdata(L, 1));
    // Clears the arguments so that the slot numbers below hold: 1 the answer, 2 the copy, 3 the
    // element, 4 and 5 its two fields.
    lua_settop(L, 0);
    static const char kName[] = "GetDomainListForSGet";
    if (lua_getglobal(L, kName) != LUA_TFUNCTION) {
        vex_log_error("LuaFunction: no function with name %hs", kName);
        vex_log_error("LuaFunction: failed to call function with name %hs", kName);
        args->code = VEX_ERROR_LUA;
        return 0;
    }
    const int status = CallLua(L, 0, 1);
    if (status != LUA_OK) {
        vex_log_error("LuaFunction: lua_pcall returned %i(%hs)", status, LuaErrorText(L, -1));
        vex_log_error("LuaFunction: failed to call function with name %hs", kName);
        args->code = VEX_ERROR_LUA;
        return 0;
    }
    if (!lua_istable(L, 1)) {
        vex_log_error("LuaFunction: result has wrong type, table expected");
        args->code = VEX_ERROR_LUA;
        return 0;
    }
    const lua_Integer count = static_cast<lua_Integer>(lua_rawlen(L, 1));
    // Two slots are reserved for each element. From 1048576 elements on, nothing is reserved and
    // the table grows as it fills, which keeps the doubled count within an int.
    lua_createtable(L, static_cast<int>(count < 1 << 20 ? count * 2 : 0), 0);  // 2: the copies
    for (lua_Integer i = 1; i <= count; ++i) {
        lua_geti(L, 1, i);  // 3: the element
        bool good = lua_istable(L, 3);
        if (good) {
            lua_getfield(L, 3, "norm_domain");
            lua_getfield(L, 3, "raw_domain");
            // Both fields must be strings or numbers. One bad element fails the whole list, so no
            // partial answer is returned.
            for (int slot : {4, 5}) {
                const int type = lua_type(L, slot);
                good = good && (type == LUA_TSTRING || type == LUA_TNUMBER);
            }
        }
        if (!good) {
            vex_log_error("%hs broken table struct", "Apply");
            args->code = VEX_ERROR_LUA;
            return 0;
        }
        lua_tostring(L, 4);  // numbers become their text here, under protection
        lua_tostring(L, 5);
        // Each store pops the top value, so the raw name in slot 5 goes first and the normalised
        // one in slot 4 second. The first element fills the keys 2 and 1, the second 4 and 3.
        lua_rawseti(L, 2, 2 * i);  // raw
        lua_rawseti(L, 2, 2 * i - 1);  // normalised
        lua_pop(L, 1);
    }
    args->code = VEX_OK;
    return 1;
}

}  // namespace

// luaL_requiref leaves the module on the stack, hence the pop after each one. The debug library is
// opened in full here and cut down by RestrictRuleLibraries.
void OpenRuleBaseLibraries(lua_State* L) {
    luaL_requiref(L, "", luaopen_base, 1);
    lua_pop(L, 1);
    luaL_requiref(L, "table", luaopen_table, 1);
    lua_pop(L, 1);
    luaL_requiref(L, "string", luaopen_string, 1);
    lua_pop(L, 1);
    luaL_requiref(L, "debug", luaopen_debug, 1);
    lua_pop(L, 1);
}

// Expects the base and debug libraries to be open already and leaves the stack at the height it
// found. The os table is optional, since OpenRuleBaseLibraries does not open it.
void RestrictRuleLibraries(lua_State* L) {
    // Downloaded rule code runs with no way to commands, files, the locale or the hook.
    if (lua_getglobal(L, "os") == LUA_TTABLE) {
        const int os = lua_gettop(L);
        for (const char* name : {"execute", "exit", "remove", "rename", "setlocale", "tmpname"}) {
            ClearField(L, os, name);
        }
    }
    lua_pop(L, 1);
    lua_pushglobaltable(L);
    const int globals = lua_gettop(L);
    ClearField(L, globals, "dofile");
    ClearField(L, globals, "loadfile");
    // The original load survives only as the upvalue of the wrapper, and one closure serves both
    // names.
    lua_getfield(L, globals, "load");
    lua_pushcclosure(L, TextLoad, 1);
    lua_pushvalue(L, -1);
    lua_setfield(L, globals, "load");
    lua_setfield(L, globals, "loadstring");
    lua_pushcfunction(L, LogPrint);
    lua_setfield(L, globals, "print");

    lua_getfield(L, globals, "debug");
    // Scripts get a new table with just traceback and getinfo, rather than the library's own table
    // with fields removed.
    lua_createtable(L, 0, 2);
    lua_getfield(L, -2, "traceback");
    lua_setfield(L, -2, "traceback");
    lua_getfield(L, -2, "getinfo");
    lua_setfield(L, -2, "getinfo");
    lua_pushvalue(L, -1);
    lua_setfield(L, globals, "debug");
    // The registry's table of loaded modules still holds the full library under this name. It is
    // replaced there too, or a later luaL_requiref of debug would put the full one back as the
    // global.
    luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
    // Moves the table of loaded modules below the new debug table, so that the store that follows
    // takes the latter as its value.
    lua_insert(L, -2);
    lua_setfield(L, -2, "debug");
    lua_settop(L, globals - 1);
}

void SetLuaSessionServices(const LuaSessionServices& services) {
    g_services = services;
}

const LuaSessionServices& GetLuaSessionServices() {
    return g_services;
}

// ---- LuaHolder -----------------------------------------------------------------------------

LuaHolder::LuaHolder(const VEXAllocator* allocator) : allocator_(allocator) {
    // The allocator travels as the state's user data and comes back as the first argument of
    // HostAlloc, so it must outlive the state.
    state_ = lua_newstate(HostAlloc, const_cast<VEXAllocator*>(allocator_));
    if (state_ == nullptr) {
        vex_log_error("%hs luaL_newstate returned 0", "LuaHolder");
        throw VEXErrorException(VEX_ERROR_INTERNAL);
    }
    lua_atpanic(state_, Panic);
    CFLibCheckTimer::ClearTimerSlot(state_);
}

LuaHolder::~LuaHolder() {
    if (state_ != nullptr) {
        lua_close(state_);
    }
}

// ---- free functions ------------------------------------------------------------------------

int AddBufferToLua(lua_State* L, const LuaChunkBuffer& buffer, const char* name) {
    // Loading reports its errors as a status and leaves the message on the stack, so both failure
    // branches pop one value and the stack stays level.
    if (luaL_loadbufferx(L, static_cast<const char*>(buffer.data), buffer.size, name, nullptr) != LUA_OK) {
        vex_log_error("%hs: can't do luaL_loadbuffer for buffer with name=%hs", "AddBufferToLua", name);
        lua_pop(L, 1);
        return VEX_ERROR_LUA;
    }
    if (CallLua(L, 0, 0) != LUA_OK) {
        vex_log_error("%hs: can't do pcall for buffer with name =%hs. Error = %hs", "AddBufferToLua", name,
                      LuaErrorText(L, -1));
        lua_pop(L, 1);
        return VEX_ERROR_LUA;
    }
    return VEX_OK;
}

// Two results are merged: an error that escaped the C function is mapped from the Lua status,
// while failures it handled itself arrive in args.code.
int CallWithObject(lua_State* L, const char* name, void* object, const char* type_name) {
    CallArgs args{name, object, type_name, kNoCode};
    const int status = tolua::protected_run(L, CallWithObjectImpl, &args);
    if (status != LUA_OK) {
        vex_log_error("LuaFunction: lua_pcall returned %i(%hs)", status, LuaErrorText(L, -1));
        lua_pop(L, 1);
        args.code = StatusToCode(status);
    }
    if (args.code != VEX_OK) {
        vex_log_error("LuaFunction: failed to call function with name %hs", name);
    }
    return args.code;
}

// The global holds the object by pointer and the session does not free it, so the object must stay
// alive while scripts can use it. Returns a Lua status, which callers map with StatusToCode.
int SetGlobalObject(lua_State* L, const char* name, void* object, const char* type_name) {
    GlobalObject args{name, object, type_name};
    const int status = tolua::protected_run(L, SetGlobalObjectImpl, &args);
    if (status != LUA_OK) {
        vex_log_error("%hs: can't set the global %hs (%hs)", "CreateLuaSession", name, LuaErrorText(L, -1));
        lua_pop(L, 1);
    }
    return status;
}

// ---- LuaSession ----------------------------------------------------------------------------

LuaSession::LuaSession(const VEXAllocator* allocator, const void* library_context)
    : allocator_(allocator), holder_(allocator), dns_(allocator) {
    // Without a library context, as when a session is made from chunks alone, there is no parser
    // and Init leaves the SurblParser global unset.
    if (library_context != nullptr && g_services.create_surbl_parser != nullptr) {
        surbl_parser_ = g_services.create_surbl_parser(library_context, allocator);
        surbl_allocator_ = allocator;
    }
}

LuaSession::~LuaSession() {
    // The body of a destructor runs before the members are destroyed, so the resolver, which was
    // created with the Lua state, is released while that state is still open.
    if (resolver_ != nullptr && g_services.destroy_resolver != nullptr) {
        g_services.destroy_resolver(resolver_);
    }
    if (surbl_parser_ != nullptr && g_services.destroy_surbl_parser != nullptr) {
        g_services.destroy_surbl_parser(surbl_parser_, surbl_allocator_);
    }
}

void LuaSession::Destroy(LuaSession* session) {
    if (session == nullptr) {
        return;
    }
    // Read before the deletion, since the session lies in memory of this very allocator and its
    // fields are gone afterwards.
    const VEXAllocator* allocator = session->allocator_;
    vex::Delete(allocator, session);
}

// Each step runs only if the one before succeeded, and the first failing status decides the code.
int LuaSession::OpenLibrariesAndModules() {
    lua_State* L = GetLuaState();
    int status = RunLuaRegistration(L, OpenLibraries, "libraries");
    if (status == LUA_OK) {
        status = RunLuaRegistration(L, tolua_iputils_register, "iputils");
    }
    if (status == LUA_OK && g_services.open_common != nullptr) {
        status = RunLuaRegistration(L, g_services.open_common, "common_tolua");
    }
    if (status == LUA_OK) {
        status = RunLuaRegistration(L, InitToluaRunTime, "tolua");
    }
    return status == LUA_OK ? VEX_OK : StatusToCode(status);
}

// Chunks run in the given order and share the globals, so a later one can use or replace what an
// earlier one defined. Loading stops at the first failure, and what the earlier chunks did stays
// in the state.
int LuaSession::LoadLua(const LuaChunkBuffer* chunks, size_t count) {
    lua_State* L = GetLuaState();
    if (count == 0) {
        vex_log_debug("No lua to open");
        return VEX_OK;
    }
    for (size_t i = 0; i < count; ++i) {
        int status = luaL_loadbufferx(L, static_cast<const char*>(chunks[i].data), chunks[i].size, "lua_update", nullptr);
        if (status == LUA_OK) {
            status = CallLua(L, 0, 0);
        }
        if (status != LUA_OK) {
            vex_log_error("%hs: lua_load failed(%hs)", "LoadLua", LuaErrorText(L, -1));
            lua_pop(L, 1);
            // Running out of memory is no fault of the bases.
            return status == LUA_ERRMEM ? VEX_ERROR_NO_MEMORY : VEX_ERROR_BASE_READ;
        }
    }
    return VEX_OK;
}

int LuaSession::PreprocessDNS() {
    lua_State* L = GetLuaState();
    // The module declares the type under which the context is pushed next, so it has to be
    // registered first. A script without a global PreprocessDNS function makes this step, and with
    // it the creation, fail.
    const int status = RunLuaRegistration(L, tolua_DNSPreprocessContext_register, "DNSPreprocessContext");
    if (status != LUA_OK) {
        return StatusToCode(status);
    }
    return CallWithObject(L, "PreprocessDNS", &dns_, "DNSPreprocessContext");
}

// The order matters: libraries first, then the chunks, the rule chunk, PreprocessDNS and last the
// bound objects. Top-level script code and PreprocessDNS therefore run before Database,
// SurblParser and OxaEnvironment are set here. The first failure ends the sequence.
int LuaSession::Init(ILuaSessionBases* bases, void* resolver_source, void* environment) {
    lua_State* L = GetLuaState();
    int code = OpenLibrariesAndModules();
    if (code != VEX_OK) {
        return code;
    }
    std::vector<LuaChunkBuffer> chunks;
    chunks.reserve(bases->GetLuaChunkCount());
    for (size_t i = 0; i < bases->GetLuaChunkCount(); ++i) {
        chunks.push_back(bases->GetLuaChunk(i));
    }
    code = LoadLua(chunks.data(), chunks.size());
    if (code != VEX_OK) {
        return code;
    }
    LuaChunkBuffer rules{};
    if (bases->GetRuleChunk(&rules)) {
        code = AddBufferToLua(L, rules, "torvik.rules");
        if (code != VEX_OK) {
            return code;
        }
    }
    code = PreprocessDNS();
    if (code != VEX_OK) {
        return code;
    }
    // Each bound object needs its module, which declares its type.
    struct Binding {
        lua_CFunction opener;
        const char* module;
        const char* global;
        void* object;
        const char* type;
    } const bindings[] = {
        {g_services.open_database, "database", "Database", bases->GetDatabaseToLua(), "IDatabaseToLua"},
        {g_services.open_surbl_parser, "surbl_parser_tolua", "SurblParser", surbl_parser_, "ISurblParser"},
    };
    for (const Binding& binding : bindings) {
        // A missing module opener or a null object is no error; the global just stays unset.
        if (binding.opener == nullptr || binding.object == nullptr) {
            continue;
        }
        // Registration comes first because the object is pushed under a type name that the module
        // declares.
        int status = RunLuaRegistration(L, binding.opener, binding.module);
        if (status == LUA_OK) {
            status = SetGlobalObject(L, binding.global, binding.object, binding.type);
        }
        if (status != LUA_OK) {
            return StatusToCode(status);
        }
    }
    if (resolver_source != nullptr) {
        code = BindResolver(resolver_source);
        if (code != VEX_OK) {
            return code;
        }
    }
    if (environment != nullptr && g_services.open_environment != nullptr) {
        int status = RunLuaRegistration(L, g_services.open_environment, "environment");
        if (status == LUA_OK) {
            status = SetGlobalObject(L, "OxaEnvironment", environment, "IEnvironment");
        }
        if (status != LUA_OK) {
            return StatusToCode(status);
        }
    }
    return VEX_OK;
}

int LuaSession::InitFromChunks(const LuaChunkBuffer* chunks, size_t count) {
    int code = OpenLibrariesAndModules();
    if (code == VEX_OK) {
        code = LoadLua(chunks, count);
    }
    if (code == VEX_OK) {
        code = PreprocessDNS();
    }
    return code;
}

int LuaSession::BindResolver(void* resolver_source) {
    // Without a factory the session works with no resolver, and this counts as success.
    if (g_services.create_resolver == nullptr) {
        return VEX_OK;
    }
    void* resolver = nullptr;
    const int code = g_services.create_resolver(&resolver, resolver_source, GetLuaState(), "Resolver");
    if (code != 0) {
        vex_log_error("%hs CreateDNSResolverLua returned error code %d", "BindResolver", code);
        return code;
    }
    // The old resolver is released only once the new one exists, so a failed creation leaves the
    // session with the one it had.
    if (resolver_ != nullptr && g_services.destroy_resolver != nullptr) {
        g_services.destroy_resolver(resolver_);
    }
    resolver_ = resolver;
    return VEX_OK;
}

// Reports failure by throwing VEXErrorException, unlike the methods that return codes. The result
// is built in a local list and swapped in at the end, so the caller's list is unchanged when this
// throws.
void LuaSession::GetDomainListForSGet(LuaDomainList* list) {
    lua_State* L = GetLuaState();
    const int top = lua_gettop(L);
    DomainArgs args{kNoCode};
    lua_pushcfunction(L, ReadDomainsImpl);
    lua_pushlightuserdata(L, &args);
    const int status = CallLua(L, 1, 1);
    if (status != LUA_OK) {
        vex_log_error("LuaFunction: lua_pcall returned %i(%hs)", status, LuaErrorText(L, -1));
        vex_log_error("LuaFunction: failed to call function with name %hs", "GetDomainListForSGet");
        lua_settop(L, top);
        throw VEXErrorException(StatusToCode(status));
    }
    if (args.code != VEX_OK) {
        lua_settop(L, top);
        throw VEXErrorException(args.code);
    }
    // Only raw reads of strings from here on: nothing can raise.
    LuaDomainList read;
    // A failed allocation is noted and thrown only after the stack has been restored.
    int code = VEX_OK;
    try {
        // The copy holds two strings for each domain, so a length of 6 means 3 pairs, with the
        // normalised name of pair i at 2i - 1 and the raw one at 2i.
        const size_t count = lua_rawlen(L, -1) / 2;
        read.reserve(count);
        for (size_t i = 1; i <= count; ++i) {
            size_t norm_length = 0;
            size_t raw_length = 0;
            lua_rawgeti(L, -1, static_cast<lua_Integer>(2 * i - 1));
            // The table has moved one slot down because of the string just pushed, hence -2 here
            // and -1 above.
            lua_rawgeti(L, -2, static_cast<lua_Integer>(2 * i));
            const char* norm = lua_tolstring(L, -2, &norm_length);
            const char* raw = lua_tolstring(L, -1, &raw_length);
            // Built with explicit lengths, so a text with embedded zeros is kept whole.
            read.emplace_back(std::string(norm, norm_length), std::string(raw, raw_length));
            lua_pop(L, 2);
        }
    } catch (const std::bad_alloc&) {
        code = VEX_ERROR_NO_MEMORY;
    }
    lua_settop(L, top);
    if (code != VEX_OK) {
        throw VEXErrorException(code);
    }
    list->swap(read);
}

// ---- creation ------------------------------------------------------------------------------

namespace {

// Common path of both creation functions: builds the session in the host's memory, runs the given
// initialiser and turns exceptions into codes. The output pointer is written only on success, and
// a session whose initialiser failed is deleted here, so the caller never receives a half-built
// one.
template <class InitFn>
int Create(LuaSession** out, const VEXAllocator* allocator, const void* library_context, InitFn init) {
    LuaSession* session = nullptr;
    int code = VEX_OK;
    try {
        // The first allocator provides the memory of the session; the remaining arguments go to
        // its constructor.
        session = vex::New<LuaSession>(allocator, allocator, library_context);
        if (session == nullptr) {
            return VEX_ERROR_NO_MEMORY;
        }
        code = init(session);
    } catch (const VEXErrorException& error) {
        vex_log_error("%hs: VEXErrorException: %hs", "CreateLuaSession", error.what());
        code = error.code;
    } catch (...) {
        vex_log_error("%hs unknown internal error occured", "CreateLuaSession");
        code = VEX_ERROR_INTERNAL;
    }
    if (code != VEX_OK) {
        vex::Delete(allocator, session);
        return code;
    }
    *out = session;
    return VEX_OK;
}

}  // namespace

int CreateLuaSession(LuaSession** session, const VEXAllocator* allocator, ILuaSessionBases* bases,
                     const void* library_context, void* resolver_source, void* environment) {
    return Create(session, allocator, library_context,
                  [&](LuaSession* s) { return s->Init(bases, resolver_source, environment); });
}

int CreateLuaSession(LuaSession** session, const VEXAllocator* allocator, const LuaChunkBuffer* chunks,
                     size_t count) {
    // Passes no library context and runs the short initialiser, so Database, SurblParser, the
    // resolver and the environment are not bound in such a session.
    return Create(session, allocator, nullptr, [&](LuaSession* s) { return s->InitFromChunks(chunks, count); });
}
