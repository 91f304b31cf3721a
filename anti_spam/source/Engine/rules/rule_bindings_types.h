#pragma once

// The native types behind the type names of the module "InterpreterAPI", and the helpers the
// member wrappers share.

#include <cstdint>
#include <type_traits>

#include "InterpreterAPI.h"
#include "lua_bindings.h"
#include "tolua/wrap.h"

// Declared only: each unit includes the definitions it uses, since the records' stand-in
// definitions of the message check context must not meet the records' own in one unit.
class VEXHeaders;
class RuleContentEntity;
class ContentEntityIterator;
class MimeReceivedField;
class MimeParser;
class HtmlTagIterator;
class HtmlAttributesIterator;
class HtmlErrorIterator;
class HtmlSpecialTextIterator;
class HtmlInvisibleTextIterator;
struct hashes_hdr_t;
struct hashes_set_t;
struct hashes_res_t;
struct chunk_ref;
struct shingle;
struct normalized_text;
struct shingles;
struct PQM2_shingles;
namespace uspoofing {
class Checks;
}
namespace mime {
class Stream;
class File;
class Archive;
}  // namespace mime
namespace Features {
class ITagInfoReader;
class IAttributeInfoReader;
class IErrorInfoReader;
class ISpecialTextReader;
class IInvisibleTextReader;
}  // namespace Features

VEX_TOLUA_TYPE(InterpreterAPI, "InterpreterAPI");
VEX_TOLUA_TYPE(VEXHeaders, "VEXHeaders");
VEX_TOLUA_TYPE(RuleContentEntity, "IContentEntity");
VEX_TOLUA_TYPE(ContentEntityIterator, "ContentEntityIterator");
VEX_TOLUA_TYPE(MimeReceivedField, "MimeReceivedField");
VEX_TOLUA_SCOPED_TYPE(MimeReceivedIterator, "MimeEntity::ReceivedIterator");
VEX_TOLUA_TYPE(MimeParser, "MimeParser");
VEX_TOLUA_TYPE(uspoofing::Checks, "Checks");
VEX_TOLUA_TYPE(uspoofing::Checker, "Checker");
VEX_TOLUA_TYPE(mime::Stream, "Stream");
VEX_TOLUA_TYPE(mime::Attachment, "Attachment");
VEX_TOLUA_TYPE(mime::File, "File");
VEX_TOLUA_TYPE(mime::Archive, "Archive");
VEX_TOLUA_TYPE(Features::IHtmlFeaturesReader, "IHtmlFeaturesReader");
VEX_TOLUA_TYPE(Features::ITagInfoReader, "ITagInfoReader");
VEX_TOLUA_TYPE(Features::IAttributeInfoReader, "IAttributeInfoReader");
VEX_TOLUA_TYPE(Features::IErrorInfoReader, "IErrorInfoReader");
VEX_TOLUA_TYPE(Features::ISpecialTextReader, "ISpecialTextReader");
VEX_TOLUA_TYPE(Features::IInvisibleTextReader, "IInvisibleTextReader");
VEX_TOLUA_SCOPED_TYPE(HtmlTagIterator, "HtmlTagIterator");
VEX_TOLUA_SCOPED_TYPE(HtmlAttributesIterator, "HtmlAttributesIterator");
VEX_TOLUA_SCOPED_TYPE(HtmlErrorIterator, "HtmlErrorIterator");
VEX_TOLUA_SCOPED_TYPE(HtmlSpecialTextIterator, "HtmlSpecialTextIterator");
VEX_TOLUA_SCOPED_TYPE(HtmlInvisibleTextIterator, "HtmlInvisibleTextIterator");
VEX_TOLUA_TYPE(hashes_hdr_t, "hashes_hdr_t");
VEX_TOLUA_TYPE(hashes_set_t, "hashes_set_t");
VEX_TOLUA_TYPE(hashes_res_t, "hashes_res_t");
VEX_TOLUA_TYPE(query_res_t, "query_res_t");
VEX_TOLUA_TYPE(chunk_ref, "chunk_ref");
VEX_TOLUA_TYPE(shingle, "shingle");
VEX_TOLUA_TYPE(normalized_text, "normalized_text");
VEX_TOLUA_TYPE(shingles, "shingles");
VEX_TOLUA_TYPE(PQM2_shingles, "PQM2_shingles");
VEX_TOLUA_SCOPED_TYPE(ShinglesArr, "ShinglesArr");

namespace rule_bindings {

template <class T>
const char* type_of() {
    using Plain = std::remove_cv_t<T>;
    return std::is_const_v<T> ? tolua::TypeOf<Plain>::const_name : tolua::TypeOf<Plain>::name;
}

// A member the binding implements itself, taking only self: tests self (of type C, its const
// variant when C is const) and that nothing follows, then runs Body, which pushes the results.
template <class C, tolua::Name N, int (*Body)(lua_State*, C*)>
int self_only(lua_State* L) {
    tolua::Err err;
    if (!tolua::check_usertype(L, 1, type_of<C>(), false, &err) || !tolua::check_noobj(L, 2, &err)) {
        tolua::raise_function_error(L, N.value, err);
    }
    C* self = static_cast<C*>(tolua::to_object(L, 1));
    if (self == nullptr) {
        tolua::raise_invalid_self(L, N.value);
    }
    return Body(L, self);
}

}  // namespace rule_bindings
