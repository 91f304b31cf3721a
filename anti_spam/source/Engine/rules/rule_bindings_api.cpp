// The methods and constants of InterpreterAPI, generated from the list of operations, and the
// global constants and variables of the module.

#include <string_view>

#include "MimeReceivedIterator.h"
#include "SpfChecker.h"
#include "pqm/pqm_types.h"
#include "rule_bindings.h"
#include "rule_bindings_types.h"

namespace rule_bindings {
namespace {

// Most operations take every argument; the few with defaults are listed by their place.
template <int Order>
struct Defaults {
    // The general case ignores Order and binds the function without default values.
    template <auto Fn, tolua::Name N>
    using form = tolua::method<Fn, N>;
};
// The order number selects the specialisation, and the static_assert ties it to the operation's
// name, so inserting or moving an entry in the list breaks the build instead of giving the
// defaults to another operation. The remaining macro arguments become the default values of
// tolua::method.
#define VEX_RULE_DEFAULTS(ORDER, NAME, ...)                                         \
    static_assert(std::string_view(kInterpreterAPIOperationNames[ORDER]) == #NAME); \
    template <>                                                                     \
    struct Defaults<ORDER> {                                                        \
        template <auto Fn, tolua::Name N>                                           \
        using form = tolua::method<Fn, N, __VA_ARGS__>;                             \
    };
// For example, a rule that leaves out the defaulted argument of MsgUrlsIteratorStart passes true.
// These specialisations must stay above the first include of InterpreterAPI.def, which
// instantiates Defaults for each operation.
VEX_RULE_DEFAULTS(19, MsgUrlsIteratorStart, true)
VEX_RULE_DEFAULTS(41, CheckRecentTerms, false)
VEX_RULE_DEFAULTS(42, CheckTermsByCategory, false)
VEX_RULE_DEFAULTS(48, CallFilter, false)
VEX_RULE_DEFAULTS(50, IVHCheck, false)
VEX_RULE_DEFAULTS(51, IvhCheckCustomSignature, false)
VEX_RULE_DEFAULTS(61, PQMMakeShinglesFromMIME, 0u)
VEX_RULE_DEFAULTS(86, SendToCloud, 0u)
#undef VEX_RULE_DEFAULTS

#define VEX_RULE_OP(order, name, result, params, args, qualifier) \
    using name##Form = Defaults<order>::form<&InterpreterAPI::name, #name>;
#include "InterpreterAPI.def"
#undef VEX_RULE_OP

// Filtration results handed out by GetMsgPartCFResult, kept with the context's userdata of the
// check that handed them out: a result is only ever read back in that check.
char k_cf_results;

// Expects the context userdata at stack index 1 and leaves the stack as it found it. The registry
// holds one table under the address of k_cf_results: slot 1 is the context, and each result is a
// light userdata key set to true, so results cannot collide with slot 1.
void RememberCFResult(lua_State* L, void* result) {
    lua_rawgetp(L, LUA_REGISTRYINDEX, &k_cf_results);
    bool same_check = false;
    if (lua_istable(L, -1)) {
        lua_rawgeti(L, -1, 1);
        // Raw comparison is by identity of the userdata and runs no metamethod.
        same_check = lua_rawequal(L, -1, 1) != 0;
        lua_pop(L, 1);
    }
    if (!same_check) {
        lua_pop(L, 1);
        // A fresh table replaces the one of the earlier context, which forgets all its results at
        // once.
        lua_createtable(L, 1, 4);
        lua_pushvalue(L, 1);
        lua_rawseti(L, -2, 1);
        // lua_rawsetp pops the value it stores, so a second reference is needed to add the result
        // below.
        lua_pushvalue(L, -1);
        lua_rawsetp(L, LUA_REGISTRYINDEX, &k_cf_results);
    }
    lua_pushboolean(L, 1);
    lua_rawsetp(L, -2, result);
    lua_pop(L, 1);
}

// True only for a pointer recorded under the very context userdata at index 1, while that context
// is still open. The pointer is used just as a key and is not read through, so a stale one can be
// tested here.
bool IsCFResultOfThisCheck(lua_State* L, void* result) {
    if (result == nullptr || tolua::to_object(L, 1) == nullptr) {
        return false;
    }
    lua_rawgetp(L, LUA_REGISTRYINDEX, &k_cf_results);
    bool known = false;
    if (lua_istable(L, -1)) {
        lua_rawgeti(L, -1, 1);
        // A context userdata that the check scope closed has lost its pointer.
        known = lua_rawequal(L, -1, 1) != 0 && tolua::to_object(L, -1) != nullptr;
        lua_pop(L, 1);
        if (known) {
            // An unrecorded pointer gives nil, so the type alone answers the question.
            known = lua_rawgetp(L, -1, result) == LUA_TBOOLEAN;
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 1);
    return known;
}

int GetMsgPartCFResult(lua_State* L) {
    const int count = GetMsgPartCFResultForm::fn(L);
    // The result lies just below the last returned value. Anything other than a light userdata
    // there is not recorded, and since RememberCFResult balances the stack, count still describes
    // the values on top.
    if (lua_islightuserdata(L, -2)) {
        RememberCFResult(L, lua_touserdata(L, -2));
    }
    return count;
}

// Anything but a result this check handed out reaches the operation as null.
int GetCategoryIDFromMsgPartData(lua_State* L) {
    tolua::Err err;
    // Checked before the argument may be replaced, so a type error is reported for what the rule
    // really passed.
    if (!GetCategoryIDFromMsgPartDataForm::check(L, &err)) {
        tolua::raise_function_error(L, "GetCategoryIDFromMsgPartData", err);
    }
    // A light userdata carries neither type nor lifetime, so a pointer kept from an earlier check
    // looks like a current one and can be told apart only by the record.
    if (!lua_islightuserdata(L, 2) || !IsCFResultOfThisCheck(L, lua_touserdata(L, 2))) {
        lua_pushnil(L);
        lua_replace(L, 2);
    }
    return tolua::finish(L, GetCategoryIDFromMsgPartDataForm::run(L), "GetCategoryIDFromMsgPartData");
}

// Two operations wrap the generated form: the results handed out, and the results taken back.
constexpr int kCFResultOrder = 35;
constexpr int kCategoryFromResultOrder = 40;
// The two specialisations below choose by number alone; these assertions stop the build if the
// list shifts under them.
static_assert(std::string_view(kInterpreterAPIOperationNames[kCFResultOrder]) == "GetMsgPartCFResult");
static_assert(std::string_view(kInterpreterAPIOperationNames[kCategoryFromResultOrder]) ==
              "GetCategoryIDFromMsgPartData");
// Gives the Lua entry point of an operation: the generated function, unless one of the two orders
// below substitutes its handwritten wrapper.
template <int Order, class Form>
constexpr lua_CFunction kWrapper = &Form::fn;
template <class Form>
constexpr lua_CFunction kWrapper<kCFResultOrder, Form> = &GetMsgPartCFResult;
template <class Form>
constexpr lua_CFunction kWrapper<kCategoryFromResultOrder, Form> = &GetCategoryIDFromMsgPartData;

constexpr int kConstantsAfter = 32;  // GetQRCodeText
static_assert(std::string_view(kInterpreterAPIOperationNames[kConstantsAfter]) == "GetQRCodeText");

// Called from inside the loop of InterpreterAPIMembers, so these go into the class table and not
// among the globals.
void IteratorTypeConstants(lua_State* L) {
    tolua::constant(L, "MSG_PARTS_ITERATOR_TYPE_RAW", 1);
    tolua::constant(L, "MSG_PARTS_ITERATOR_TYPE_TEXT_RAW", 2);
    tolua::constant(L, "MSG_PARTS_ITERATOR_TYPE_TEXT_CF_UTF8", 3);
    tolua::constant(L, "MSG_PARTS_ITERATOR_TYPE_CF_RESULT", 4);
    tolua::constant(L, "MSG_PARTS_ITERATOR_TYPE_ATTACHMENT", 5);
}

}  // namespace

void InterpreterAPIMembers(lua_State* L) {
    struct Entry {
        const char* name;
        lua_CFunction fn;
    };
    // Positions here must equal the order numbers, because the loop compares its index with
    // kConstantsAfter. The assertion after the table checks only the count.
    static const Entry kMethods[] = {
#define VEX_RULE_OP(order, name, result, params, args, qualifier) {#name, kWrapper<order, name##Form>},
#include "InterpreterAPI.def"
#undef VEX_RULE_OP
    };
    static_assert(sizeof kMethods / sizeof kMethods[0] == kInterpreterAPIOperationCount);
    for (size_t i = 0; i < kInterpreterAPIOperationCount; ++i) {
        tolua::function(L, kMethods[i].name, kMethods[i].fn);
        // The index starts at 0, so the constants follow the 33rd method.
        if (i == kConstantsAfter) {
            IteratorTypeConstants(L);
        }
    }
}

// The values come straight from pqm_types.h, so a change there also changes what the rules see.
void HashConstants(lua_State* L) {
    tolua::constant(L, "MAX_HASHES", MAX_HASHES);
    tolua::constant(L, "MAX_HASHES_SETS", MAX_HASHES_SETS);
}

void ClusterConstants(lua_State* L) {
    tolua::constant(L, "FL_CLUST_MANUAL", FL_CLUST_MANUAL);
    tolua::constant(L, "FL_CLUST_EXP_HASHES", FL_CLUST_EXP_HASHES);
    tolua::constant(L, "CL_STAT_NOT_DEFINED", CL_STAT_NOT_DEFINED);
    tolua::constant(L, "CL_STAT_NOT_SPAM", CL_STAT_NOT_SPAM);
    tolua::constant(L, "CL_STAT_SPAM", CL_STAT_SPAM);
    tolua::constant(L, "CL_STAT_PROBABLE_SPAM", CL_STAT_PROBABLE_SPAM);
    tolua::constant(L, "CL_STAT_SHINGLES", CL_STAT_SHINGLES);
    tolua::constant(L, "CL_STAT_CLEAN", CL_STAT_CLEAN);
}

void ChunkConstants(lua_State* L) {
    tolua::constant(L, "NORMAL_CHUNKS", NORMAL_CHUNKS);
    tolua::constant(L, "SHORT_CHUNKS", SHORT_CHUNKS);
}

void QueryConstants(lua_State* L) {
    tolua::constant(L, "MAX_QUERIES", MAX_QUERIES);
}

// Each value is a template argument of its getter, so no native variable stands behind it; the
// null setter is what makes the name read-only.
void SpfResultVariables(lua_State* L) {
    tolua::variable(L, "SPF_RESULT_INVALID", &tolua::value_getter<Spf::SPF_RESULT_INVALID>, nullptr);
    tolua::variable(L, "SPF_RESULT_NEUTRAL", &tolua::value_getter<Spf::SPF_RESULT_NEUTRAL>, nullptr);
    tolua::variable(L, "SPF_RESULT_PASS", &tolua::value_getter<Spf::SPF_RESULT_PASS>, nullptr);
    tolua::variable(L, "SPF_RESULT_FAIL", &tolua::value_getter<Spf::SPF_RESULT_FAIL>, nullptr);
    tolua::variable(L, "SPF_RESULT_SOFTFAIL", &tolua::value_getter<Spf::SPF_RESULT_SOFTFAIL>, nullptr);
    tolua::variable(L, "SPF_RESULT_NONE", &tolua::value_getter<Spf::SPF_RESULT_NONE>, nullptr);
    tolua::variable(L, "SPF_RESULT_TEMPERROR", &tolua::value_getter<Spf::SPF_RESULT_TEMPERROR>, nullptr);
    tolua::variable(L, "SPF_RESULT_PERMERROR", &tolua::value_getter<Spf::SPF_RESULT_PERMERROR>, nullptr);
}

}  // namespace rule_bindings
