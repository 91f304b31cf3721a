/*
 * Bridges Lua rule scripts to the engine's IResolver. A script queues a domain and type together
 * with the name of a global Lua function; the bridge keeps these in a case-blind map and passes
 * each new pair on to the resolver. Resolve moves that map into a translator, which looks up every
 * incoming answer and runs its handlers in protected calls, lending them the answer for the length
 * of one call. Creating the bridge registers the tolua classes first and then sets the global. The
 * resolver and the Lua state are borrowed and must stay valid while the bridge is used.
 */
#include "ResolverToLua.h"

#include <ctype.h>

#include <new>

#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "tolua/call.h"
#include "tolua/registration.h"
#include "tolua/wrap.h"

// These texts must equal the names used by tolua::usertype in the registration and by the push,
// check and end_view calls below.
VEX_TOLUA_TYPE(DnsResolver::IResourceRecord, "IResourceRecord");
VEX_TOLUA_TYPE(DnsResolver::IAnswerExtractor, "IAnswerExtractor");
VEX_TOLUA_TYPE(DnsResolver::IResolverLua, "IResolverLua");

namespace ResolverToLuaDetails {

namespace {

// Three-way compare with ASCII-style folding through tolower; the casts matter because tolower is
// undefined for negative char values. When one text is a prefix of the other, the shorter sorts
// first: "Mail.org" against "mail.org.uk" agrees for 8 characters, then 8 < 11 gives -1.
int CompareNoCase(const std::string& a, const std::string& b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const int x = tolower(static_cast<unsigned char>(a[i]));
        const int y = tolower(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// What one protected handler call hands back.
struct HandlerCall {
    const char* name;
    const DnsResolver::IAnswerExtractor* answer;
    // Set by CallHandler for failures it detects itself; Lua errors that escape it show up as the
    // call's status instead.
    int failure;  // 0, or the engine code
    int result;
};

// The answer and its records go when the handler call ends: a handler that kept them reads
// "invalid 'self'" from then on instead of freed memory.
void EndAnswerViews(lua_State* L, const DnsResolver::IAnswerExtractor* answer) {
    for (uint64_t i = 0; i < answer->GetRecordsCount(); ++i) {
        tolua::end_view(L, const_cast<DnsResolver::IResourceRecord*>(answer->GetRecord(i)), "IResourceRecord");
    }
    tolua::end_view(L, const_cast<DnsResolver::IAnswerExtractor*>(answer), "IAnswerExtractor");
}

// Runs protected: nothing here may leave a C++ object behind a Lua error.
int CallHandler(lua_State* L) {
    // The struct lives on the C++ stack of PerformHandler, so clearing the Lua stack does not
    // touch it. From here the handler is the first stack entry.
    auto* call = static_cast<HandlerCall*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    if (lua_getglobal(L, call->name) != LUA_TFUNCTION) {
        vex_log_error("LuaFunction: no function with name %hs", call->name);
        call->failure = VEX_ERROR_LUA;
        return 0;
    }
    if (!lua_checkstack(L, 1)) {
        vex_log_error("LuaFunction: no memory for %d arguments to make function call(%hs)", 1, call->name);
        call->failure = VEX_ERROR_NO_MEMORY;
        return 0;
    }
    tolua::push_usertype(L, const_cast<DnsResolver::IAnswerExtractor*>(call->answer), "const IAnswerExtractor");
    // A nested protected call, so that an error raised by the script comes back as a status and
    // the views can still be ended.
    const int status = CallLua(L, 1, 1);
    // Comes before the status check because a failed handler may have stored the answer in a
    // global just as well as a successful one.
    EndAnswerViews(L, call->answer);
    if (status != LUA_OK) {
        vex_log_error("LuaFunction: lua_pcall returned %i(%hs)", status, LuaErrorText(L, -1));
        call->failure = VEX_ERROR_LUA;
        return 0;
    }
    // Tests the real type, since lua_tointeger would also convert a string such as "1". A handler
    // that returns nothing yields nil and fails here.
    if (lua_type(L, -1) != LUA_TNUMBER) {
        vex_log_error("LuaFunction: result has wrong type, number expected");
        call->failure = VEX_ERROR_LUA;
        return 0;
    }
    // A number without an integer value, such as 1.5, converts to 0 and so means going on.
    call->result = static_cast<int>(lua_tointeger(L, -1));
    return 0;
}

// 0 with the handler's number in *result, or the engine code of the failure.
int PerformHandler(lua_State* L, const char* name, const DnsResolver::IAnswerExtractor* answer, int* result) {
    const int top = lua_gettop(L);
    HandlerCall call{name, answer, 0, 0};
    int code = 0;
    if (!lua_checkstack(L, 2)) {
        code = VEX_ERROR_NO_MEMORY;
    } else {
        // Neither push allocates Lua memory, so both can stand outside the protected call;
        // whatever may raise an error belongs in CallHandler.
        lua_pushcfunction(L, CallHandler);
        lua_pushlightuserdata(L, &call);
        const int status = CallLua(L, 1, 0);
        // A clean return still has to be checked for a failure that CallHandler recorded. With any
        // other status that field means nothing, and the status alone picks the code.
        code = status == LUA_OK ? call.failure : (status == LUA_ERRMEM ? VEX_ERROR_NO_MEMORY : VEX_ERROR_LUA);
    }
    // Drops the error message that a failed call leaves behind.
    lua_settop(L, top);
    if (code != 0) {
        vex_log_error("LuaFunction: failed to call function with name %hs", name);
        return code;
    }
    *result = call.result;
    return 0;
}

}  // namespace

// Strict weak ordering over both parts, the type deciding only between equal domains. ("A.com",
// "MX") and ("a.COM", "mx") are the same key, so they share one entry and one DNS request.
bool KeyLess::operator()(const std::pair<std::string, std::string>& a,
                         const std::pair<std::string, std::string>& b) const {
    const int domain = CompareNoCase(a.first, b.first);
    if (domain != 0) return domain < 0;
    return CompareNoCase(a.second, b.second) < 0;
}

// Exception barrier around DoAddRequest: the caller is a C function run by Lua, and C++ exceptions
// must not travel through the interpreter's frames. Failures become InternalError.
DnsResolver::DNSResult DnsResolverLua::AddRequest(const char* domain, const char* type, const char* handler) {
    try {
        return DoAddRequest(domain, type, handler);
    } catch (const std::bad_alloc&) {
        vex_log_error("%hs out of memory", "AddRequest");
    } catch (...) {
        vex_log_error("%hs unknown internal error occured", "AddRequest");
    }
    return DnsResolver::InternalError;
}

// The same barrier for DoResolve, which also covers exceptions out of the translator while answers
// are delivered.
DnsResolver::DNSResult DnsResolverLua::Resolve(unsigned timeoutMs) {
    try {
        return DoResolve(timeoutMs);
    } catch (const std::bad_alloc&) {
        vex_log_error("%hs out of memory", "Resolve");
    } catch (...) {
        vex_log_error("%hs unknown internal error occured", "Resolve");
    }
    return DnsResolver::InternalError;
}

DnsResolver::DNSResult DnsResolverLua::DoAddRequest(const char* domain, const char* type, const char* handler) {
    if (domain == nullptr || type == nullptr || handler == nullptr) {
        vex_log_error("%hs null domain, type or handler are set", "DoAddRequest");
        return DnsResolver::InvalidArgument;
    }
    // The key keeps the spelling of the first registration; later ones that differ only in case
    // find this entry.
    auto [entry, inserted] = registrations_.try_emplace(std::make_pair(std::string(domain), std::string(type)));
    // Handlers form a set, so naming the same function twice for one pair runs it once per answer.
    entry->second.insert(handler);
    // The pair is already queued at the resolver, which needs to be asked only once; the new
    // handler just joins the entry.
    if (!inserted) return DnsResolver::Good;
    const DnsResolver::DNSResult result = resolver_->AddRequest(domain, type);
    if (result != DnsResolver::Good) {
        vex_log_error("%hs failed to register request for domain (%hs) of type (%hs)", "DoAddRequest", domain, type);
        // The entry was created by this call and holds only this handler, so removing it loses
        // nothing. If it stayed, a retry would find it, report Good and never reach the resolver.
        registrations_.erase(entry);
    }
    return result;
}

DnsResolver::DNSResult DnsResolverLua::DoResolve(unsigned timeoutMs) {
    // Returns before the map is moved, so the registrations stay queued for a later Resolve with a
    // nonzero timeout.
    if (timeoutMs == 0) {
        vex_log_warning("%hs timeout = 0  is set", "DoResolve");
        return DnsResolver::Good;
    }
    if (registrations_.empty()) {
        vex_log_warning("%hs nothing to resolve", "DoResolve");
        return DnsResolver::Good;
    }
    // Handlers may register again while this runs: those requests belong to the next Resolve.
    ResponseToLuaTranslator translator(L_, std::move(registrations_));
    // A moved-from map is valid but its content is unspecified; clearing makes sure that the next
    // round starts empty.
    registrations_.clear();
    return resolver_->Resolve(timeoutMs, &translator);
}

// Runs the handlers of one answer in name order, the order of the set. A 1 stops at once: with
// handlers a, b and c, where a returns 0 and b returns 1, c is skipped and the resolver is told to
// drop the remaining answers.
int ResponseToLuaTranslator::OnResponse(const DnsResolver::IAnswerExtractor* answer) {
    auto found = registrations_.find(std::make_pair(std::string(answer->GetDomain()), std::string(answer->GetRequestType())));
    if (found == registrations_.end()) {
        vex_log_warning("%hs domain,type pair not registered : (%hs),(%hs)", "OnResponse", answer->GetDomain(),
                        answer->GetRequestType());
        return 0;
    }
    int last = 0;
    // Handlers may call AddRequest during this loop; that changes the bridge's map and not this
    // one, so the iterator stays valid.
    for (const std::string& name : found->second) {
        int result = 0;
        if (PerformHandler(L_, name.c_str(), answer, &result) != 0) {
            vex_log_error("%hs Lua: something happened while calling (%hs)", "PerformHandler", name.c_str());
            // A broken handler counts as "go on", so one faulty script function does not cost the
            // others their answers.
            last = 0;
            continue;
        }
        if (result == 1) return 1;
        last = result;
    }
    return last;
}

}  // namespace ResolverToLuaDetails

namespace {

using ResolverToLuaDetails::DnsResolverLua;

// IResolverLua's methods by hand: their results are DNSResult values, which Lua sees as numbers.
int LuaAddRequest(lua_State* L) {
    tolua::Err err;
    if (!tolua::check_usertype(L, 1, "IResolverLua", false, &err) || !tolua::check_string(L, 2, false, &err) ||
        !tolua::check_string(L, 3, false, &err) || !tolua::check_string(L, 4, false, &err) ||
        !tolua::check_noobj(L, 5, &err)) {
        tolua::raise_function_error(L, "AddRequest", err);
    }
    auto* self = static_cast<DnsResolver::IResolverLua*>(tolua::to_object(L, 1));
    if (self == nullptr) tolua::raise_invalid_self(L, "AddRequest");
    const int result = self->AddRequest(lua_tostring(L, 2), lua_tostring(L, 3), lua_tostring(L, 4));
    lua_pushnumber(L, result);
    return 1;
}

// Handlers run inside this call, so the script gets the result number only after the answers have
// been delivered.
int LuaResolve(lua_State* L) {
    tolua::Err err;
    if (!tolua::check_usertype(L, 1, "IResolverLua", false, &err) || !tolua::check_number(L, 2, false, &err) ||
        !tolua::check_noobj(L, 3, &err)) {
        tolua::raise_function_error(L, "Resolve", err);
    }
    auto* self = static_cast<DnsResolver::IResolverLua*>(tolua::to_object(L, 1));
    if (self == nullptr) tolua::raise_invalid_self(L, "Resolve");
    const int result = self->Resolve(tolua::to_num<unsigned>(lua_tonumber(L, 2)));
    lua_pushnumber(L, result);
    return 1;
}

// Arguments of SetGlobal, passed as light userdata because a lua_CFunction takes only the state.
struct GlobalSet {
    void* object;
    const char* name;
};

// Runs under CallLua because creating the userdata and setting a global can both raise Lua errors.
int SetGlobal(lua_State* L) {
    auto* set = static_cast<GlobalSet*>(lua_touserdata(L, 1));
    tolua::push_usertype(L, set->object, "IResolverLua");
    lua_setglobal(L, set->name);
    return 0;
}

int CodeOfStatus(int status) { return status == LUA_ERRMEM ? VEX_ERROR_NO_MEMORY : VEX_ERROR_INTERNAL; }

}  // namespace

// Order matters: type names are declared before the classes that use them, base classes come
// before derived ones, and each beginmodule needs its endmodule. The names and constants form the
// interface scripts are written against.
int tolua_DnsResolver_register(lua_State* L) {
    using tolua::method;
    using DnsResolver::IAnswerExtractor;
    using DnsResolver::IResourceRecord;
    tolua::open(L);
    tolua::usertype(L, "INonCopyable");
    tolua::usertype(L, "IResourceRecord");
    tolua::usertype(L, "IAnswerExtractor");
    tolua::usertype(L, "IResolverLua");
    tolua::module(L, nullptr, false);
    tolua::beginmodule(L, nullptr);
    tolua::module(L, "DnsResolver", false);
    tolua::beginmodule(L, "DnsResolver");
    tolua::constant(L, "Good", DnsResolver::Good);
    tolua::constant(L, "InternalError", DnsResolver::InternalError);
    tolua::constant(L, "InvalidArgument", DnsResolver::InvalidArgument);
    tolua::cclass(L, "INonCopyable", "INonCopyable", "", nullptr);
    tolua::cclass(L, "IResourceRecord", "IResourceRecord", "INonCopyable", nullptr);
    tolua::beginmodule(L, "IResourceRecord");
    tolua::function(L, "GetType", method<&IResourceRecord::GetType, "GetType">::fn);
    tolua::function(L, "GetData", method<&IResourceRecord::GetData, "GetData">::fn);
    tolua::endmodule(L);
    tolua::constant(L, "DnsOk", DnsResolver::DnsOk);
    tolua::constant(L, "DnsHostNotFound", DnsResolver::DnsHostNotFound);
    tolua::constant(L, "DnsTimeoutExpired", DnsResolver::DnsTimeoutExpired);
    tolua::constant(L, "DnsError", DnsResolver::DnsError);
    tolua::cclass(L, "IAnswerExtractor", "IAnswerExtractor", "INonCopyable", nullptr);
    tolua::beginmodule(L, "IAnswerExtractor");
    tolua::function(L, "GetDomain", method<&IAnswerExtractor::GetDomain, "GetDomain">::fn);
    tolua::function(L, "GetRequestType", method<&IAnswerExtractor::GetRequestType, "GetRequestType">::fn);
    tolua::function(L, "GetStatus", method<&IAnswerExtractor::GetStatus, "GetStatus">::fn);
    tolua::function(L, "GetRecordsCount", method<&IAnswerExtractor::GetRecordsCount, "GetRecordsCount">::fn);
    tolua::function(L, "GetRecord", method<&IAnswerExtractor::GetRecord, "GetRecord">::fn);
    tolua::endmodule(L);
    // The numbers a handler returns; they must stay equal to the 0 and 1 that
    // IResolverHandler::OnResponse defines.
    tolua::constant(L, "Continue", 0);
    tolua::constant(L, "Break", 1);
    tolua::cclass(L, "IResolverLua", "IResolverLua", "INonCopyable", nullptr);
    tolua::beginmodule(L, "IResolverLua");
    tolua::function(L, "AddRequest", LuaAddRequest);
    tolua::function(L, "Resolve", LuaResolve);
    tolua::endmodule(L);
    tolua::endmodule(L);
    tolua::endmodule(L);
    return 0;
}

// Builds the bridge, then the module, then the global, since pushing the bridge needs its class
// registered. On failure the bridge is deleted and *out is left untouched.
int CreateDNSResolverLua(DnsResolverLua** out, DnsResolver::IResolver* resolver, lua_State* L,
                         const char* globalName) {
    DnsResolverLua* bridge = nullptr;
    try {
        bridge = new DnsResolverLua(resolver, L);
    } catch (const std::bad_alloc&) {
        vex_log_error("%hs out of memory", "CreateDNSResolverLua");
        return VEX_ERROR_NO_MEMORY;
    }
    int status = RunLuaRegistration(L, tolua_DnsResolver_register, "resolver");
    if (status == LUA_OK) {
        // Lua keeps a void pointer that LuaAddRequest and LuaResolve cast back to IResolverLua, so
        // the conversion has to start from that same type.
        GlobalSet set{static_cast<DnsResolver::IResolverLua*>(bridge), globalName};
        lua_pushcfunction(L, SetGlobal);
        lua_pushlightuserdata(L, &set);
        status = CallLua(L, 1, 0);
        if (status != LUA_OK) lua_pop(L, 1);
    }
    if (status != LUA_OK) {
        delete bridge;
        const int code = CodeOfStatus(status);
        if (code == VEX_ERROR_NO_MEMORY) {
            vex_log_error("%hs out of memory", "CreateDNSResolverLua");
        } else {
            vex_log_error("%hs unknown internal error occured", "CreateDNSResolverLua");
        }
        return code;
    }
    *out = bridge;
    return VEX_OK;
}

// The Lua global is not cleared here, so no script may use it after this call.
void DestroyDNSResolverLua(DnsResolverLua* bridge) { delete bridge; }

// The void pointer handed out is made from a DnsResolverLua pointer, the type
// DestroyResolverForLuaSession casts it back to; resolver_source must likewise come from an
// IResolver pointer.
int CreateResolverForLuaSession(void** resolver, void* resolver_source, lua_State* L, const char* globalName) {
    DnsResolverLua* bridge = nullptr;
    const int code =
        CreateDNSResolverLua(&bridge, static_cast<DnsResolver::IResolver*>(resolver_source), L, globalName);
    if (code == VEX_OK) *resolver = bridge;
    return code;
}

void DestroyResolverForLuaSession(void* resolver) { DestroyDNSResolverLua(static_cast<DnsResolverLua*>(resolver)); }
