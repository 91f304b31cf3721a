// The Lua module "Dkim" and the parser the rules see as "DkimParser".

#include <new>

#include "DIdavo/vex_log.h"
#include "Dkim.h"
#include "DIdavo/VEXError.h"
#include "LuaFunction.h"
#include "SignaturesParser.h"
#include "tolua/registration.h"
#include "tolua/wrap.h"

// The same strings are used for usertype, cclass and the published parser below, so a rename has
// to be made in all of these places.
VEX_TOLUA_TYPE(Dkim::ISignature, "ISignature");
VEX_TOLUA_TYPE(Dkim::ISelector, "ISelector");
VEX_TOLUA_TYPE(Dkim::ISignaturesParser, "ISignaturesParser");
// An iterator holds its parser, which goes at the next reset.
VEX_TOLUA_SCOPED_TYPE(Dkim::SignaturesIterator, "SignaturesIterator");

namespace Dkim {

namespace {

using tolua::method;

// `value` is a double, Lua's usual number type, which holds every 32-bit integer exactly.
struct Constant {
    const char* name;
    double value;
};

// Scripts see the codes under their C++ names. A code without a row here still reaches them as a
// return value, but only as a bare number.
const Constant kConstants[] = {
    {"DKIM_HASH_UNKNOWN", DKIM_HASH_UNKNOWN},
    {"DKIM_HASH_SHA1", DKIM_HASH_SHA1},
    {"DKIM_HASH_SHA256", DKIM_HASH_SHA256},
    {"DKIM_CANON_UNKNOWN", DKIM_CANON_UNKNOWN},
    {"DKIM_CANON_SIMPLE", DKIM_CANON_SIMPLE},
    {"DKIM_CANON_NOWSP", DKIM_CANON_NOWSP},
    {"DKIM_CANON_RELAXED", DKIM_CANON_RELAXED},
    {"DKIM_SIGNATURE_VERIFIED_ALREADY", DKIM_SIGNATURE_VERIFIED_ALREADY},
    {"DKIM_SUCCESS_BUT_EXTRA", DKIM_SUCCESS_BUT_EXTRA},
    {"DKIM_SUCCESS", DKIM_SUCCESS},
    {"DKIM_BAD_SYNTAX", DKIM_BAD_SYNTAX},
    {"DKIM_SIGNATURE_BAD", DKIM_SIGNATURE_BAD},
    {"DKIM_SIGNATURE_BAD_BUT_TESTING", DKIM_SIGNATURE_BAD_BUT_TESTING},
    {"DKIM_SIGNATURE_EXPIRED", DKIM_SIGNATURE_EXPIRED},
    {"DKIM_SELECTOR_INVALID", DKIM_SELECTOR_INVALID},
    {"DKIM_SELECTOR_GRANULARITY_MISMATCH", DKIM_SELECTOR_GRANULARITY_MISMATCH},
    {"DKIM_SELECTOR_KEY_REVOKED", DKIM_SELECTOR_KEY_REVOKED},
    {"DKIM_SELECTOR_DOMAIN_NAME_TOO_LONG", DKIM_SELECTOR_DOMAIN_NAME_TOO_LONG},
    {"DKIM_SELECTOR_DNS_TEMP_FAILURE", DKIM_SELECTOR_DNS_TEMP_FAILURE},
    {"DKIM_SELECTOR_DNS_PERM_FAILURE", DKIM_SELECTOR_DNS_PERM_FAILURE},
    {"DKIM_SELECTOR_PUBLIC_KEY_INVALID", DKIM_SELECTOR_PUBLIC_KEY_INVALID},
    {"DKIM_BODY_HASH_MISMATCH", DKIM_BODY_HASH_MISMATCH},
    {"DKIM_SELECTOR_ALGORITHM_MISMATCH", DKIM_SELECTOR_ALGORITHM_MISMATCH},
    {"DKIM_STAT_INCOMPAT", DKIM_STAT_INCOMPAT},
    {"DKIM_UNSIGNED_FROM", DKIM_UNSIGNED_FROM},
    {"DKIM_MAX_ERROR", DKIM_MAX_ERROR},
};

// Runs inside a protected call from DestroySignaturesParser, with the parser as argument 1. The
// type name must be the one the parser was published under.
int EndParserView(lua_State* L) {
    tolua::end_view(L, lua_touserdata(L, 1), "ISignaturesParser");
    return 0;
}

}  // namespace

// The count is read on each call, and `next` moves only when a signature is returned. With two
// signatures the calls use indexes 0 and 1, then 2 >= 2 gives nullptr, and so does every call
// after that until a reset. A disabled parser has a count of 0, so its first call already ends the
// loop.
ISignature* SignaturesIterator::GetNext() {
    if (parser == nullptr || next >= parser->GetSignaturesCount()) {
        return nullptr;
    }
    return parser->GetSignature(static_cast<size_t>(next++));
}

// Builds the global table "Dkim" with the constants and classes. The type names are registered
// first, because cclass refers to them by name, also as base classes. Each beginmodule needs its
// own endmodule, since the open module is kept on the Lua stack and decides where the next entry
// goes.
int tolua_dkim_register(lua_State* L) {
    tolua::open(L);
    tolua::usertype(L, "ISignature");
    tolua::usertype(L, "ISignaturesParser");
    tolua::usertype(L, "INonCopyable");
    tolua::usertype(L, "ISelector");
    tolua::usertype(L, "SignaturesIterator");
    // A null name means the global table, so "Dkim" becomes a global variable.
    tolua::module(L, nullptr, false);
    tolua::beginmodule(L, nullptr);
    tolua::module(L, "Dkim", false);
    tolua::beginmodule(L, "Dkim");
    for (const Constant& constant : kConstants) {
        tolua::constant(L, constant.name, constant.value);
    }
    tolua::cclass(L, "INonCopyable", "INonCopyable", "", nullptr);

    // Scripts get GetResults alone; feeding data stays with the C++ side. There is no collector
    // because Lua does not own the parser: DestroySignaturesParser deletes it.
    tolua::cclass(L, "ISignaturesParser", "ISignaturesParser", "INonCopyable", nullptr);
    tolua::beginmodule(L, "ISignaturesParser");
    tolua::function(L, "GetResults", method<&ISignaturesParser::GetResults, "GetResults">::fn);
    tolua::endmodule(L);

    // GetResults returns the iterator by value, so Lua owns a copy and needs a collector to free
    // it.
    tolua::cclass(L, "SignaturesIterator", "SignaturesIterator", "", tolua::collect_copy<SignaturesIterator>);
    tolua::beginmodule(L, "SignaturesIterator");
    tolua::function(L, "GetNext", method<&SignaturesIterator::GetNext, "GetNext">::fn);
    tolua::function(L, "Reset", method<&SignaturesIterator::Reset, "Reset">::fn);
    tolua::endmodule(L);

    // No collector here either: the objects belong to the parser, and a script must not use them
    // after it is gone.
    tolua::cclass(L, "ISignature", "ISignature", "INonCopyable", nullptr);
    tolua::beginmodule(L, "ISignature");
    tolua::function(L, "GetVersion", method<&ISignature::GetVersion, "GetVersion">::fn);
    tolua::function(L, "GetDomain", method<&ISignature::GetDomain, "GetDomain">::fn);
    tolua::function(L, "GetSelector", method<&ISignature::GetSelector, "GetSelector">::fn);
    tolua::function(L, "GetIdentityLocal", method<&ISignature::GetIdentityLocal, "GetIdentityLocal">::fn);
    tolua::function(L, "GetIdentityDomain", method<&ISignature::GetIdentityDomain, "GetIdentityDomain">::fn);
    tolua::function(L, "GetSignatureSource", method<&ISignature::GetSignatureSource, "GetSignatureSource">::fn);
    tolua::function(L, "GetBodyHashSource", method<&ISignature::GetBodyHashSource, "GetBodyHashSource">::fn);
    tolua::function(L, "GetSignedHeaders", method<&ISignature::GetSignedHeaders, "GetSignedHeaders">::fn);
    tolua::function(L, "GetQueryMethod", method<&ISignature::GetQueryMethod, "GetQueryMethod">::fn);
    tolua::function(L, "GetBodyLength", method<&ISignature::GetBodyLength, "GetBodyLength">::fn);
    tolua::function(L, "GetHeaderCanonicalization",
                    method<&ISignature::GetHeaderCanonicalization, "GetHeaderCanonicalization">::fn);
    tolua::function(L, "GetBodyCanonicalization",
                    method<&ISignature::GetBodyCanonicalization, "GetBodyCanonicalization">::fn);
    tolua::function(L, "GetSignedTime", method<&ISignature::GetSignedTime, "GetSignedTime">::fn);
    tolua::function(L, "GetExpiredTime", method<&ISignature::GetExpiredTime, "GetExpiredTime">::fn);
    tolua::function(L, "GetHashAlgorithm", method<&ISignature::GetHashAlgorithm, "GetHashAlgorithm">::fn);
    tolua::function(L, "GetParseStatus", method<&ISignature::GetParseStatus, "GetParseStatus">::fn);
    // The script supplies the text of the key record as the argument.
    tolua::function(L, "Verify", method<&ISignature::Verify, "Verify">::fn);
    tolua::function(L, "GetParsedSelector", method<&ISignature::GetParsedSelector, "GetParsedSelector">::fn);
    tolua::endmodule(L);

    // GetParsedSelector returns the address of a member of the signature, so a selector lives
    // exactly as long as its signature.
    tolua::cclass(L, "ISelector", "ISelector", "INonCopyable", nullptr);
    tolua::beginmodule(L, "ISelector");
    tolua::function(L, "GetVersion", method<&ISelector::GetVersion, "GetVersion">::fn);
    tolua::function(L, "GetGranularity", method<&ISelector::GetGranularity, "GetGranularity">::fn);
    tolua::function(L, "IsSHA1Allowed", method<&ISelector::IsSHA1Allowed, "IsSHA1Allowed">::fn);
    tolua::function(L, "IsSHA256Allowed", method<&ISelector::IsSHA256Allowed, "IsSHA256Allowed">::fn);
    tolua::function(L, "GetKeyType", method<&ISelector::GetKeyType, "GetKeyType">::fn);
    tolua::function(L, "GetServiceType", method<&ISelector::GetServiceType, "GetServiceType">::fn);
    tolua::function(L, "IsTesting", method<&ISelector::IsTesting, "IsTesting">::fn);
    tolua::function(L, "IsSameDomain", method<&ISelector::IsSameDomain, "IsSameDomain">::fn);
    tolua::function(L, "GetPublicKey", method<&ISelector::GetPublicKey, "GetPublicKey">::fn);
    tolua::function(L, "GetStatus", method<&ISelector::GetStatus, "GetStatus">::fn);
    tolua::endmodule(L);

    // These two close "Dkim" and then the global table, in the reverse order of their opening.
    tolua::endmodule(L);
    tolua::endmodule(L);
    return 1;
}

// Asked once, when the parser is created; a later change of the switch does not affect an existing
// parser.
bool IsDkimEnabled(lua_State* lua) {
    return LuaAPI::CallRuleSwitch(lua, "IsDkimEnabled");
}

// On VEX_OK the caller owns `*out` and releases it with DestroySignaturesParser. Bad arguments
// return before `*out` is written; after any other failure it is null.
int CreateSignaturesParser(ISignaturesParser** out, lua_State* lua, const char* globalName) {
    constexpr const char* kName = "CreateSignaturesParser";
    if (out == nullptr || lua == nullptr || globalName == nullptr) {
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    *out = nullptr;
    try {
        const bool enabled = IsDkimEnabled(lua);
        ISignaturesParser* parser = enabled ? static_cast<ISignaturesParser*>(new SignaturesParser())
                                            : static_cast<ISignaturesParser*>(new DisabledParser());
        *out = parser;
        // The parser is stored in `*out` before this call so that the handlers below can delete it
        // if publishing fails.
        if (!OpenModuleAndPublish(lua, tolua_dkim_register, "dkim", parser, "ISignaturesParser", globalName)) {
            // Sends a failed publication through the out-of-memory handler, so the caller sees
            // VEX_ERROR_NO_MEMORY.
            throw std::bad_alloc();
        }
        return VEX_OK;
    } catch (const std::bad_alloc&) {
        vex_log_error("%hs out of memory", kName);
        // `*out` is still null if the switch or the constructor threw, and deleting null does
        // nothing.
        delete *out;
        *out = nullptr;
        return VEX_ERROR_NO_MEMORY;
    } catch (...) {
        vex_log_error("%hs unknown internal error occured", kName);
        delete *out;
        *out = nullptr;
        return VEX_ERROR_INTERNAL;
    }
}

// Ends the Lua view first, while the parser still exists, and then deletes it. A null parser is
// ignored.
void DestroySignaturesParser(ISignaturesParser* parser, lua_State* lua) {
    if (parser == nullptr) {
        return;
    }
    // Two stack slots: the function and its argument.
    if (lua != nullptr && lua_checkstack(lua, 2)) {
        // The call is protected because a Lua error raised here would otherwise jump past the
        // delete below.
        if (tolua::protected_run(lua, EndParserView, parser) != LUA_OK) {
            // A failed call leaves its error value on the stack; popping it keeps the caller's
            // stack balanced.
            lua_pop(lua, 1);
        }
    }
    delete parser;
}

}  // namespace Dkim
