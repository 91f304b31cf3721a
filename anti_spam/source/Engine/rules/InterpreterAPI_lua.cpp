// The Lua module "InterpreterAPI": the type names, namespaces and classes through which the rule
// scripts see one check, and the start-up chunk it runs at every opening.

#include <cstddef>

#include "Features.h"
#include "MimeReceivedIterator.h"
#include "lua_modules.h"
#include "pqm/pqm_types.h"
#include "rule_bindings.h"
#include "rule_bindings_types.h"
#include "streams.h"
#include "tolua/tolua.h"
#include "uspoofing.h"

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
// The count must follow the list, so a name added or dropped without changing 38 stops the build.
// INonCopyable, MimeStreamReader and VEXEnvelope have no row in kClasses; the first two are used
// there only as bases.
static_assert(sizeof(kTypeNames) / sizeof(kTypeNames[0]) == 38);

// One entry of the registration order: a class, or (without a Lua name) constants and variables
// put straight into the scope. `scope` is the sub-table that holds it (null: the global table; a
// class name: nested in that class). The member list fills the class table once it is entered;
// objects Lua owns are freed with `collector`.
struct ClassEntry {
    // A scope that names a class needs the row of that class earlier in the list: MimeEntity comes
    // before the row that nests ReceivedIterator in it.
    const char* scope;
    const char* lua_name;
    // Must be one of kTypeNames. It can differ from the Lua name: scripts reach ReceivedIterator
    // inside MimeEntity, while its type is registered as "MimeEntity::ReceivedIterator".
    const char* type_name;
    // An empty string stands for no base; null appears only in rows without a Lua name. Bases that
    // have a row themselves come first, as Stream does before Attachment and File.
    const char* base;
    lua_CFunction collector;
    // May be null only in a row with a Lua name, as for MimeEntity. A row without one has its list
    // called unchecked.
    void (*members)(lua_State* L);
};

// Gives each C++ type its own collector, so the type named in a row must be the one whose objects
// Lua will own under that type name.
template <class T>
constexpr lua_CFunction kCopy = &tolua::collect_copy<T>;

using namespace rule_bindings;

// In registration order.
const ClassEntry kClasses[] = {
    {nullptr, "IContentEntity", "IContentEntity", "", nullptr, IContentEntityMembers},
    {nullptr, "ContentEntityIterator", "ContentEntityIterator", "", nullptr, ContentEntityIteratorMembers},
    {nullptr, nullptr, nullptr, nullptr, nullptr, HashConstants},
    {nullptr, "hashes_hdr_t", "hashes_hdr_t", "", nullptr, hashes_hdr_t_Members},
    {nullptr, "hashes_set_t", "hashes_set_t", "", kCopy<hashes_set_t>, hashes_set_t_Members},
    {nullptr, nullptr, nullptr, nullptr, nullptr, ClusterConstants},
    {nullptr, "hashes_res_t", "hashes_res_t", "", kCopy<hashes_res_t>, hashes_res_t_Members},
    {nullptr, "chunk_ref", "chunk_ref", "", nullptr, chunk_ref_Members},
    {nullptr, "shingle", "shingle", "", nullptr, shingle_Members},
    {nullptr, "normalized_text", "normalized_text", "", nullptr, normalized_text_Members},
    {nullptr, nullptr, nullptr, nullptr, nullptr, ChunkConstants},
    {nullptr, "shingles", "shingles", "", nullptr, shingles_Members},
    {nullptr, nullptr, nullptr, nullptr, nullptr, QueryConstants},
    {nullptr, "query_res_t", "query_res_t", "", kCopy<query_res_t>, query_res_t_Members},
    {nullptr, "VEXHeaders", "VEXHeaders", "", nullptr, VEXHeadersMembers},
    {"uspoofing", "Checks", "Checks", "", kCopy<uspoofing::Checks>, ChecksMembers},
    {"uspoofing", nullptr, nullptr, nullptr, nullptr, RestrictionLevelConstants},
    {"uspoofing", "Checker", "Checker", "INonCopyable", nullptr, CheckerMembers},
    {"mime", "Stream", "Stream", "INonCopyable", nullptr, StreamMembers},
    {"mime", "Attachment", "Attachment", "Stream", nullptr, AttachmentMembers},
    {"mime", "File", "File", "Stream", nullptr, FileMembers},
    {"mime", "Archive", "Archive", "INonCopyable", kCopy<mime::Archive>, ArchiveMembers},
    {"Features", nullptr, nullptr, nullptr, nullptr, FeaturesConstants},
    {"Features", "IAttributeInfoReader", "IAttributeInfoReader", "", nullptr, IAttributeInfoReaderMembers},
    {"Features", "HtmlAttributesIterator", "HtmlAttributesIterator", "", kCopy<HtmlAttributesIterator>,
     HtmlAttributesIteratorMembers},
    {"Features", "ITagInfoReader", "ITagInfoReader", "", nullptr, ITagInfoReaderMembers},
    {"Features", "IErrorInfoReader", "IErrorInfoReader", "", nullptr, IErrorInfoReaderMembers},
    {"Features", "ISpecialTextReader", "ISpecialTextReader", "", nullptr, ISpecialTextReaderMembers},
    {"Features", "IInvisibleTextReader", "IInvisibleTextReader", "", nullptr, IInvisibleTextReaderMembers},
    {"Features", "HtmlTagIterator", "HtmlTagIterator", "", kCopy<HtmlTagIterator>, HtmlTagIteratorMembers},
    {"Features", "HtmlErrorIterator", "HtmlErrorIterator", "", kCopy<HtmlErrorIterator>, HtmlErrorIteratorMembers},
    {"Features", "HtmlSpecialTextIterator", "HtmlSpecialTextIterator", "", kCopy<HtmlSpecialTextIterator>,
     HtmlSpecialTextIteratorMembers},
    {"Features", "HtmlInvisibleTextIterator", "HtmlInvisibleTextIterator", "", kCopy<HtmlInvisibleTextIterator>,
     HtmlInvisibleTextIteratorMembers},
    {"Features", "IHtmlFeaturesReader", "IHtmlFeaturesReader", "INonCopyable", nullptr, IHtmlFeaturesReaderMembers},
    {nullptr, "MimeReceivedField", "MimeReceivedField", "", nullptr, MimeReceivedFieldMembers},
    {nullptr, "MimeEntity", "MimeEntity", "", nullptr, nullptr},
    {"MimeEntity", "ReceivedIterator", "MimeEntity::ReceivedIterator", "", kCopy<MimeReceivedIterator>,
     ReceivedIteratorMembers},
    {nullptr, "MimeParser", "MimeParser", "MimeStreamReader", nullptr, MimeParserMembers},
    {nullptr, nullptr, nullptr, nullptr, nullptr, SpfResultVariables},
    {nullptr, "PQM2_shingles", "PQM2_shingles", "", nullptr, PQM2_shingles_Members},
    {nullptr, "ShinglesArr", "ShinglesArr", "", kCopy<ShinglesArr>, ShinglesArr_Members},
    {nullptr, "InterpreterAPI", "InterpreterAPI", "", nullptr, InterpreterAPIMembers},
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


// Works in a fixed order: type names, the global scope, the three namespaces, the rows of
// kClasses, then the start-up chunk. Each beginmodule is paired with an endmodule, so at the top
// of every loop pass the global scope is the open one again.
int RegisterInterpreterAPI(lua_State* L) {
    tolua::open(L);
    // All names are registered before the first class, so a row or member may refer to a type
    // whose own row comes later or which has none, such as the base INonCopyable of Checker.
    for (const char* name : kTypeNames) {
        tolua::usertype(L, name);
    }
    // A null name stands for the global table. It is entered here and stays open until the last
    // endmodule, so rows with a null scope land in it.
    tolua::module(L, nullptr, true);
    tolua::beginmodule(L, nullptr);
    // The namespaces must exist before the loop, which enters them by name for their rows.
    tolua::module(L, "uspoofing", false);
    tolua::module(L, "mime", false);
    tolua::module(L, "Features", false);
    // For the row of Attachment the steps are: enter mime, declare the class, enter Attachment,
    // add its members, leave Attachment, leave mime. Reordering rows can break a base or a nesting
    // scope.
    for (const ClassEntry& entry : kClasses) {
        const bool scoped = entry.scope != nullptr;
        if (scoped) {
            // The three namespaces are modules; "MimeEntity" is the class that nests its iterator.
            tolua::beginmodule(L, entry.scope);
        }
        // Without a Lua name there is no class table to enter, so the members go into the scope
        // that is open now: the namespace, or the global table.
        if (entry.lua_name == nullptr) {
            entry.members(L);
        } else {
            tolua::cclass(L, entry.lua_name, entry.type_name, entry.base, entry.collector);
        }
        // MimeEntity is declared but not entered here, having no members of its own; the next row
        // enters it as a scope.
        if (entry.lua_name != nullptr && entry.members != nullptr) {
            tolua::beginmodule(L, entry.lua_name);
            entry.members(L);
            tolua::endmodule(L);
        }
        // Closes the scope opened at the start of this pass. Leaving it open would put the next
        // row inside it.
        if (scoped) {
            tolua::endmodule(L);
        }
    }
    // Runs after the loop because the chunk adds functions to the mime table, and mime.files calls
    // the Archive class registered there. The size leaves out the terminating zero of the array,
    // which is not part of the Lua source.
    tolua::run_embedded_cached(L, kStartup, sizeof kStartup - 1);
    tolua::endmodule(L);
    return 0;
}

}  // namespace

int tolua_InterpreterAPI_open(lua_State* L) {
    return OpenLuaModule(L, RegisterInterpreterAPI, "InterpreterAPI");
}
