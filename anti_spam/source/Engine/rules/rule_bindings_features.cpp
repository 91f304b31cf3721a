// Lua members of the HTML feature readers and iterators, and of the spoof checker.

#include <cstring>

#include "Features.h"
#include "rule_bindings.h"
#include "rule_bindings_types.h"
#include "uspoofing.h"

using tolua::method;
using tolua::overload;

namespace rule_bindings {
namespace {

// Reader flags are small integers natively and booleans to the rules.
template <class C, auto Get, tolua::Name N>
int FlagOf(lua_State* L, C* reader) {
    // The comparison matters because Lua treats the number 0 as true: pushed as an integer, a
    // cleared flag would pass an if in a rule.
    lua_pushboolean(L, (reader->*Get)() != 0);
    return 1;
}

// Registers FlagOf under the name N, with self_only supplying the reader as a C*. Callers pass a
// const reader type, matching getters that do not change the reader.
template <class C, auto Get, tolua::Name N>
void AddFlag(lua_State* L) {
    tolua::function(L, N.value, rule_bindings::self_only<C, N, &FlagOf<C, Get, N>>);
}

template <uint32_t Bits, tolua::Name N>
void AddCheck(lua_State* L) {
    using uspoofing::Checks;
    // Read first, write second: the write form is tried first and hands anything else to the read form.
    tolua::function(L, N.value,
                    overload<method<&Checks::Read<Bits>, N>, method<&Checks::Write<Bits>, N>>::fn);
}

// The checker's own set is a view inside the checker: marked as such, Lua can never take it
// over and free it.
int GetChecks(lua_State* L) {
    // Runs the ordinary binding first, then attaches the owner to the object it pushed.
    const int count = method<&uspoofing::Checker::GetChecks, "GetChecks">::fn(L);
    // A nil result has no user value to set and is returned unchanged.
    if (lua_isuserdata(L, -1)) {
        // Index 1 is the checker. As the user value of the view it is also strongly referenced, so
        // the collector cannot take the checker while a rule still holds the view.
        lua_pushvalue(L, 1);
        // Pops the checker again, which leaves the view on top and count valid.
        lua_setuservalue(L, -2);
    }
    return count;
}

}  // namespace

void FeaturesConstants(lua_State* L) {
    tolua::constant(L, "CommentType", Features::CommentType);
}

void IAttributeInfoReaderMembers(lua_State* L) {
    using R = Features::IAttributeInfoReader;
    tolua::function(L, "GetName", method<&R::GetName, "GetName">::fn);
    tolua::function(L, "GetValue", method<&R::GetValue, "GetValue">::fn);
}

// GetNext and Reset go directly to the native iterator and no cursor is kept in Lua, so references
// to the same iterator object share one position. The other iterators below are bound in the same
// way.
void HtmlAttributesIteratorMembers(lua_State* L) {
    tolua::function(L, "GetNext", method<&HtmlAttributesIterator::GetNext, "GetNext">::fn);
    tolua::function(L, "Reset", method<&HtmlAttributesIterator::Reset, "Reset">::fn);
}

void ITagInfoReaderMembers(lua_State* L) {
    using R = Features::ITagInfoReader;
    tolua::function(L, "GetName", method<&R::GetName, "GetName">::fn);
    // Goes through AddFlag and not method, so the rule receives a boolean and can test it
    // directly.
    AddFlag<const R, &R::IsClosing, "IsClosing">(L);
    // Leads one level down: the iterator obtained here walks the attributes of this tag, whose
    // names and values are read through IAttributeInfoReader.
    tolua::function(L, "GetAttributesIterator",
                    method<&R::GetAttributesIterator, "GetAttributesIterator">::fn);
}

void IErrorInfoReaderMembers(lua_State* L) {
    using R = Features::IErrorInfoReader;
    tolua::function(L, "GetCode", method<&R::GetCode, "GetCode">::fn);
    tolua::function(L, "GetContext", method<&R::GetContext, "GetContext">::fn);
}

void ISpecialTextReaderMembers(lua_State* L) {
    using R = Features::ISpecialTextReader;
    tolua::function(L, "GetType", method<&R::GetType, "GetType">::fn);
    tolua::function(L, "GetText", method<&R::GetText, "GetText">::fn);
}

// Three of the members are yes-or-no flags and use AddFlag. A new flag should do the same, or its
// zero would count as true in Lua.
void IInvisibleTextReaderMembers(lua_State* L) {
    using R = Features::IInvisibleTextReader;
    AddFlag<const R, &R::IsTextSizeTiny, "IsTextSizeTiny">(L);
    AddFlag<const R, &R::IsCssStyleInvisible, "IsCssStyleInvisible">(L);
    // Bound with method, since the rules need the value itself and not merely whether it is zero.
    tolua::function(L, "GetColorDifference", method<&R::GetColorDifference, "GetColorDifference">::fn);
    AddFlag<const R, &R::IsTagHidden, "IsTagHidden">(L);
    tolua::function(L, "GetText", method<&R::GetText, "GetText">::fn);
}

void HtmlTagIteratorMembers(lua_State* L) {
    tolua::function(L, "GetNext", method<&HtmlTagIterator::GetNext, "GetNext">::fn);
    tolua::function(L, "Reset", method<&HtmlTagIterator::Reset, "Reset">::fn);
}

void HtmlErrorIteratorMembers(lua_State* L) {
    tolua::function(L, "GetNext", method<&HtmlErrorIterator::GetNext, "GetNext">::fn);
    tolua::function(L, "Reset", method<&HtmlErrorIterator::Reset, "Reset">::fn);
}

void HtmlSpecialTextIteratorMembers(lua_State* L) {
    tolua::function(L, "GetNext", method<&HtmlSpecialTextIterator::GetNext, "GetNext">::fn);
    tolua::function(L, "Reset", method<&HtmlSpecialTextIterator::Reset, "Reset">::fn);
}

void HtmlInvisibleTextIteratorMembers(lua_State* L) {
    tolua::function(L, "GetNext", method<&HtmlInvisibleTextIterator::GetNext, "GetNext">::fn);
    tolua::function(L, "Reset", method<&HtmlInvisibleTextIterator::Reset, "Reset">::fn);
}

// The starting point for rules that inspect HTML: each call here gives an iterator for one kind of
// finding, and the reader classes above expose the details of a single finding.
void IHtmlFeaturesReaderMembers(lua_State* L) {
    using R = Features::IHtmlFeaturesReader;
    tolua::function(L, "GetTagIterator", method<&R::GetTagIterator, "GetTagIterator">::fn);
    tolua::function(L, "GetErrorIterator", method<&R::GetErrorIterator, "GetErrorIterator">::fn);
    tolua::function(L, "GetSpecialTextIterator",
                    method<&R::GetSpecialTextIterator, "GetSpecialTextIterator">::fn);
    tolua::function(L, "GetInvisibleTextIterator",
                    method<&R::GetInvisibleTextIterator, "GetInvisibleTextIterator">::fn);
}

// Each name is paired by hand with its mask, and nothing checks that the two agree, so a new entry
// must repeat the same check in both places. RestrictionLevel here switches a check on or off; the
// level itself is set on the Checker.
void ChecksMembers(lua_State* L) {
    using uspoofing::Checks;
    AddCheck<Checks::kSingleScriptConfusable, "SingleScriptConfusable">(L);
    AddCheck<Checks::kMixedScriptConfusable, "MixedScriptConfusable">(L);
    AddCheck<Checks::kWholeScriptConfusable, "WholeScriptConfusable">(L);
    AddCheck<Checks::kConfusable, "Confusable">(L);
    AddCheck<Checks::kAnyCase, "AnyCase">(L);
    AddCheck<Checks::kRestrictionLevel, "RestrictionLevel">(L);
    AddCheck<Checks::kInvisible, "Invisible">(L);
    AddCheck<Checks::kCharLimit, "CharLimit">(L);
    AddCheck<Checks::kMixedNumbers, "MixedNumbers">(L);
    AddCheck<Checks::kAll, "All">(L);
}

// The levels a rule exchanges with GetRestrictionLevel and SetRestrictionLevel of the checker;
// they are not masks for the Checks members.
void RestrictionLevelConstants(lua_State* L) {
    tolua::constant(L, "CHECK_ASCII", uspoofing::CHECK_ASCII);
    tolua::constant(L, "SINGLE_SCRIPT_RESTRICTIVE", uspoofing::SINGLE_SCRIPT_RESTRICTIVE);
    tolua::constant(L, "HIGHLY_RESTRICTIVE", uspoofing::HIGHLY_RESTRICTIVE);
    tolua::constant(L, "MODERATELY_RESTRICTIVE", uspoofing::MODERATELY_RESTRICTIVE);
    tolua::constant(L, "MINIMALLY_RESTRICTIVE", uspoofing::MINIMALLY_RESTRICTIVE);
    tolua::constant(L, "UNRESTRICTIVE", uspoofing::UNRESTRICTIVE);
}

void CheckerMembers(lua_State* L) {
    using uspoofing::Checker;
    // This is the local wrapper and not Checker::GetChecks. Binding the method directly, like its
    // neighbours, would hand out the inner set without its owner mark.
    tolua::function(L, "GetChecks", &GetChecks);
    tolua::function(L, "GetRestrictionLevel",
                    method<&Checker::GetRestrictionLevel, "GetRestrictionLevel">::fn);
    tolua::function(L, "SetRestrictionLevel",
                    method<&Checker::SetRestrictionLevel, "SetRestrictionLevel">::fn);
    tolua::function(L, "Check", method<&Checker::Check, "Check">::fn);
}

}  // namespace rule_bindings
