// The Lua module "InterpreterAPI": the type names, namespaces and classes through which the rule
// scripts see one check, and the start-up chunk it runs at every opening.

#include <cstddef>

#include "lua_modules.h"
#include "tolua/tolua.h"

namespace {

// Every type name of the module; each also gets its "const" variant.
const char* const kTypeNames[] = {
    "InterpreterAPI",
    "VEXHeaders",
    "IContentEntity",
    "ContentEntityIterator",
    "MimeReceivedField",
    "MimeEntity",
    "MimeEntity::ReceivedIterator",
    "MimeParser",
    "MimeStreamReader",
    "INonCopyable",
    "Checks",
    "Checker",
    "Stream",
    "Attachment",
    "File",
    "Archive",
    "IHtmlFeaturesReader",
    "ITagInfoReader",
    "IAttributeInfoReader",
    "IErrorInfoReader",
    "ISpecialTextReader",
    "IInvisibleTextReader",
    "HtmlTagIterator",
    "HtmlAttributesIterator",
    "HtmlErrorIterator",
    "HtmlSpecialTextIterator",
    "HtmlInvisibleTextIterator",
    "hashes_hdr_t",
    "hashes_set_t",
    "hashes_res_t",
    "query_res_t",
    "chunk_ref",
    "shingle",
    "normalized_text",
    "shingles",
    "PQM2_shingles",
    "ShinglesArr",
    "VEXEnvelope",
};
static_assert(sizeof(kTypeNames) / sizeof(kTypeNames[0]) == 38);

// One class of the module. `scope` is the sub-table that holds it (null: the global table; a
// class name: nested in that class). The member list fills the class table once it is entered;
// classes marked collected free the objects Lua owns with `collector`, supplied with their members.
struct ClassEntry {
    const char* scope;
    const char* lua_name;
    const char* type_name;
    const char* base;
    bool collected;
    lua_CFunction collector;
    void (*members)(lua_State* L);
};

// In registration order.
const ClassEntry kClasses[] = {
    {nullptr, "IContentEntity", "IContentEntity", "", false, nullptr, nullptr},
    {nullptr, "ContentEntityIterator", "ContentEntityIterator", "", false, nullptr, nullptr},
    {nullptr, "hashes_hdr_t", "hashes_hdr_t", "", false, nullptr, nullptr},
    {nullptr, "hashes_set_t", "hashes_set_t", "", true, nullptr, nullptr},
    {nullptr, "hashes_res_t", "hashes_res_t", "", true, nullptr, nullptr},
    {nullptr, "chunk_ref", "chunk_ref", "", false, nullptr, nullptr},
    {nullptr, "shingle", "shingle", "", false, nullptr, nullptr},
    {nullptr, "normalized_text", "normalized_text", "", false, nullptr, nullptr},
    {nullptr, "shingles", "shingles", "", false, nullptr, nullptr},
    {nullptr, "query_res_t", "query_res_t", "", true, nullptr, nullptr},
    {nullptr, "VEXHeaders", "VEXHeaders", "", false, nullptr, nullptr},
    {"uspoofing", "Checks", "Checks", "", true, nullptr, nullptr},
    {"uspoofing", "Checker", "Checker", "INonCopyable", false, nullptr, nullptr},
    {"mime", "Stream", "Stream", "INonCopyable", false, nullptr, nullptr},
    {"mime", "Attachment", "Attachment", "Stream", false, nullptr, nullptr},
    {"mime", "File", "File", "Stream", false, nullptr, nullptr},
    {"mime", "Archive", "Archive", "INonCopyable", true, nullptr, nullptr},
    {"Features", "IAttributeInfoReader", "IAttributeInfoReader", "", false, nullptr, nullptr},
    {"Features", "HtmlAttributesIterator", "HtmlAttributesIterator", "", true, nullptr, nullptr},
    {"Features", "ITagInfoReader", "ITagInfoReader", "", false, nullptr, nullptr},
    {"Features", "IErrorInfoReader", "IErrorInfoReader", "", false, nullptr, nullptr},
    {"Features", "ISpecialTextReader", "ISpecialTextReader", "", false, nullptr, nullptr},
    {"Features", "IInvisibleTextReader", "IInvisibleTextReader", "", false, nullptr, nullptr},
    {"Features", "HtmlTagIterator", "HtmlTagIterator", "", true, nullptr, nullptr},
    {"Features", "HtmlErrorIterator", "HtmlErrorIterator", "", true, nullptr, nullptr},
    {"Features", "HtmlSpecialTextIterator", "HtmlSpecialTextIterator", "", true, nullptr, nullptr},
    {"Features", "HtmlInvisibleTextIterator", "HtmlInvisibleTextIterator", "", true, nullptr, nullptr},
    {"Features", "IHtmlFeaturesReader", "IHtmlFeaturesReader", "INonCopyable", false, nullptr, nullptr},
    {nullptr, "MimeReceivedField", "MimeReceivedField", "", false, nullptr, nullptr},
    {nullptr, "MimeEntity", "MimeEntity", "", false, nullptr, nullptr},
    {"MimeEntity", "ReceivedIterator", "MimeEntity::ReceivedIterator", "", true, nullptr, nullptr},
    {nullptr, "MimeParser", "MimeParser", "MimeStreamReader", false, nullptr, nullptr},
    {nullptr, "PQM2_shingles", "PQM2_shingles", "", false, nullptr, nullptr},
    {nullptr, "ShinglesArr", "ShinglesArr", "", true, nullptr, nullptr},
    {nullptr, "InterpreterAPI", "InterpreterAPI", "", false, nullptr, nullptr},
};

// Runs at every opening: clears again what rules must not reach and defines the iterators.
const char kStartup[] =
    "ARRAY_FIRST_INDEX = 1\r\n"
    "os = os or {}\r\n"
    "os.execute = nil\r\n"
    "os.exit = nil\r\n"
    "os.remove = nil\r\n"
    "os.rename = nil\r\n"
    "os.setlocale = nil\r\n"
    "os.tmpname = nil\r\n"
    "function mime.attachments(context)\r\n"
    "  context:MsgPartsIteratorStart(context.MSG_PARTS_ITERATOR_TYPE_ATTACHMENT)\r\n"
    "  return function(ctx) return ctx:GetMsgPartAttachment() end, context\r\n"
    "end\r\n"
    "function mime.files(attachment)\r\n"
    "  local archive = mime.Archive:new(attachment)\r\n"
    "  tolua.takeownership(archive)\r\n"
    "  return function(a) return a:NextFile() end, archive\r\n"
    "end\r\n";


int RegisterInterpreterAPI(lua_State* L) {
    tolua::open(L);
    for (const char* name : kTypeNames) {
        tolua::usertype(L, name);
    }
    tolua::module(L, nullptr, true);
    tolua::beginmodule(L, nullptr);
    tolua::module(L, "uspoofing", false);
    tolua::module(L, "mime", false);
    tolua::module(L, "Features", false);
    for (const ClassEntry& entry : kClasses) {
        const bool scoped = entry.scope != nullptr;
        if (scoped) {
            // The three namespaces are modules; "MimeEntity" is the class that nests its iterator.
            tolua::beginmodule(L, entry.scope);
        }
        tolua::cclass(L, entry.lua_name, entry.type_name, entry.base, entry.collector);
        if (entry.members != nullptr) {
            tolua::beginmodule(L, entry.lua_name);
            entry.members(L);
            tolua::endmodule(L);
        }
        if (scoped) {
            tolua::endmodule(L);
        }
    }
    tolua::run_embedded_cached(L, kStartup, sizeof kStartup - 1);
    tolua::endmodule(L);
    return 0;
}

}  // namespace

int tolua_InterpreterAPI_open(lua_State* L) {
    return OpenLuaModule(L, RegisterInterpreterAPI, "InterpreterAPI");
}
