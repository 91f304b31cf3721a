#pragma once

// The rule session of one engine session: the Lua 5.3 state on the host allocator with the
// libraries and modules the rules see, the run of the bases' rule chunks, "PreprocessDNS" and
// the rules' domain list.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "DIdavo/VEXAllocator.h"
#include "DNSPreprocessContext.h"

#include <lua.hpp>

struct LuaChunkBuffer {
    const void* data;
    size_t size;
};

// What the session reads of the bases.
class ILuaSessionBases {
public:
    // The Lua update chunks, ending with the rule chunk itself.
    virtual size_t GetLuaChunkCount() const = 0;
    virtual LuaChunkBuffer GetLuaChunk(size_t index) const = 0;
    // The compiled rule chunk (section 0x800000); false when the bases have none.
    virtual bool GetRuleChunk(LuaChunkBuffer* chunk) const = 0;
    // The bases as the rules see them ("Database", type "IDatabaseToLua").
    virtual void* GetDatabaseToLua() = 0;

protected:
    ~ILuaSessionBases() = default;
};

// The modules and objects of other components that the session binds for the rules. The engine
// session fills it once before it creates sessions; an absent opener leaves its module out.
// Each opener is a registration function, called in protected mode with the module's name.
struct LuaSessionServices {
    lua_CFunction open_common = nullptr;         // "common_tolua"
    lua_CFunction open_database = nullptr;       // "database": declares "IDatabaseToLua"
    lua_CFunction open_surbl_parser = nullptr;   // "surbl_parser_tolua": declares "ISurblParser"
    lua_CFunction open_environment = nullptr;    // "environment": declares "IEnvironment"
    // The SURBL parser object of the session; throws VEXErrorException (3) when out of memory.
    void* (*create_surbl_parser)(const void* library_context, const VEXAllocator* allocator) = nullptr;
    void (*destroy_surbl_parser)(void* parser, const VEXAllocator* allocator) = nullptr;
    // Opens "resolver" in L and sets the global to the new resolver as "IResolverLua"; 0 or a code.
    int (*create_resolver)(void** resolver, void* resolver_source, lua_State* L, const char* global_name) = nullptr;
    void (*destroy_resolver)(void* resolver) = nullptr;
};

void SetLuaSessionServices(const LuaSessionServices& services);
const LuaSessionServices& GetLuaSessionServices();

// (normalised domain, raw domain) pairs.
using LuaDomainList = std::vector<std::pair<std::string, std::string>>;

// Owner of one Lua state on the host allocator.
class LuaHolder {
public:
    // Throws VEXErrorException (16) when the state cannot be created.
    explicit LuaHolder(const VEXAllocator* allocator);
    virtual ~LuaHolder();
    LuaHolder(const LuaHolder&) = delete;
    LuaHolder& operator=(const LuaHolder&) = delete;

    lua_State* GetState() const { return state_; }

private:
    const VEXAllocator* allocator_;
    lua_State* state_ = nullptr;
};

class LuaSession {
public:
    explicit LuaSession(const VEXAllocator* allocator, const void* library_context);
    virtual ~LuaSession();
    LuaSession(const LuaSession&) = delete;
    LuaSession& operator=(const LuaSession&) = delete;

    lua_State* GetLuaState() const { return holder_.GetState(); }
    DNSPreprocessContext& GetDNSPreprocessContext() { return dns_; }
    void* GetSurblParser() const { return surbl_parser_; }

    // Makes the rules' resolver and publishes it as "Resolver"; 0 or the resolver's code.
    int BindResolver(void* resolver_source);
    // Replaces the list with the rules' answer; on failure throws VEXErrorException with the
    // code and leaves the list as it was.
    void GetDomainListForSGet(LuaDomainList* list);

    // The steps of CreateLuaSession after the state exists; 0 or a code.
    int Init(ILuaSessionBases* bases, void* resolver_source, void* environment);
    int InitFromChunks(const LuaChunkBuffer* chunks, size_t count);

    // Destroys a session made by CreateLuaSession and frees it on its allocator.
    static void Destroy(LuaSession* session);

private:
    int OpenLibrariesAndModules();
    int LoadLua(const LuaChunkBuffer* chunks, size_t count);
    int PreprocessDNS();

    const VEXAllocator* allocator_;
    LuaHolder holder_;
    DNSPreprocessContext dns_;
    void* resolver_ = nullptr;
    void* surbl_parser_ = nullptr;
    const VEXAllocator* surbl_allocator_ = nullptr;
};

// 0 with the session in *session, or the failure code (3, 7, 16, 29 or a module's code).
[[nodiscard]] int CreateLuaSession(LuaSession** session, const VEXAllocator* allocator, ILuaSessionBases* bases,
                                   const void* library_context, void* resolver_source, void* environment);
// A session from update chunks alone: no SURBL parser, rule chunk, database, resolver or environment.
[[nodiscard]] int CreateLuaSession(LuaSession** session, const VEXAllocator* allocator,
                                   const LuaChunkBuffer* chunks, size_t count);

// The base library (as globals), "table", "string" and "debug": what every state that runs rule
// code opens first.
void OpenRuleBaseLibraries(lua_State* L);
// What rule code may not do, wherever it runs (rule sessions, the base compiler): no dofile or
// loadfile, load and loadstring for source text only, print to the engine log, debug with only
// traceback and getinfo, and os (when open) without commands, files or the locale. Call it after
// the base and debug libraries are open, before any chunk runs.
void RestrictRuleLibraries(lua_State* L);

// Loads one chunk (text or precompiled) under a name and runs it; 0 or 29.
[[nodiscard]] int AddBufferToLua(lua_State* L, const LuaChunkBuffer& buffer, const char* name);
// Calls the global function with one bound object; 0, 3 or 29.
[[nodiscard]] int CallWithObject(lua_State* L, const char* name, void* object, const char* type_name);
// Sets a global to an object of a bound type; the Lua status.
[[nodiscard]] int SetGlobalObject(lua_State* L, const char* name, void* object, const char* type_name);
