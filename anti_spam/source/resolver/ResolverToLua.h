#pragma once

// The rule scripts' resolver: the global "Resolver" of a Lua session, whose requests each name a
// global handler function, and the Lua module "DnsResolver" with the classes and constants the
// handlers use.

#include <map>
#include <set>
#include <string>
#include <utility>

#include "DnsResolver.h"

struct lua_State;

namespace DnsResolver {

class IResolverLua : public INonCopyable {
public:
    virtual DNSResult AddRequest(const char* domain, const char* type, const char* handler) = 0;
    virtual DNSResult Resolve(unsigned timeoutMs) = 0;
};

}  // namespace DnsResolver

namespace ResolverToLuaDetails {

// (domain, type), ordered by the lower-cased domain and then the lower-cased type.
struct KeyLess {
    bool operator()(const std::pair<std::string, std::string>& a, const std::pair<std::string, std::string>& b) const;
};
using Registrations = std::map<std::pair<std::string, std::string>, std::set<std::string>, KeyLess>;

class DnsResolverLua final : public DnsResolver::IResolverLua {
public:
    DnsResolverLua(DnsResolver::IResolver* resolver, lua_State* L) : resolver_(resolver), L_(L) {}
    DnsResolver::DNSResult AddRequest(const char* domain, const char* type, const char* handler) override;
    DnsResolver::DNSResult Resolve(unsigned timeoutMs) override;

private:
    DnsResolver::DNSResult DoAddRequest(const char* domain, const char* type, const char* handler);
    DnsResolver::DNSResult DoResolve(unsigned timeoutMs);

    DnsResolver::IResolver* resolver_;
    lua_State* L_;
    Registrations registrations_;
};

// Forwards each answer of one Resolve to the Lua handlers registered for it.
class ResponseToLuaTranslator final : public DnsResolver::IResolverHandler {
public:
    ResponseToLuaTranslator(lua_State* L, Registrations registrations)
        : L_(L), registrations_(std::move(registrations)) {}
    int OnResponse(const DnsResolver::IAnswerExtractor* answer) override;

private:
    lua_State* L_;
    Registrations registrations_;
};

}  // namespace ResolverToLuaDetails

// 0 with the bridge in *out, the module registered in L and the bridge set as the global; 3 when
// memory runs out, 16 for another failure.
int CreateDNSResolverLua(ResolverToLuaDetails::DnsResolverLua** out, DnsResolver::IResolver* resolver, lua_State* L,
                         const char* globalName);
void DestroyDNSResolverLua(ResolverToLuaDetails::DnsResolverLua* bridge);

// The same two with the rule session's opener signatures (resolver source: the session's IResolver).
int CreateResolverForLuaSession(void** resolver, void* resolver_source, lua_State* L, const char* globalName);
void DestroyResolverForLuaSession(void* resolver);

// Registers the module "DnsResolver" (its opener's registration function).
int tolua_DnsResolver_register(lua_State* L);
