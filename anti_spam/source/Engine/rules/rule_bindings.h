#pragma once

// The members of the Lua module "InterpreterAPI": each function fills the table it is called in
// (a class table, or the module table for constants and variables), in registration order.

struct lua_State;

namespace rule_bindings {

// InterpreterAPI: the 105 methods with its 5 constants among them.
void InterpreterAPIMembers(lua_State* L);
// Global constants and variables, each group at its place in the registration order.
void HashConstants(lua_State* L);       // MAX_HASHES, MAX_HASHES_SETS
void ClusterConstants(lua_State* L);    // FL_CLUST_*, CL_STAT_*
void ChunkConstants(lua_State* L);      // NORMAL_CHUNKS, SHORT_CHUNKS
void QueryConstants(lua_State* L);      // MAX_QUERIES
void SpfResultVariables(lua_State* L);  // the 8 SPF_RESULT_* read-only variables

// Records of the checksum service.
void hashes_hdr_t_Members(lua_State* L);
void hashes_set_t_Members(lua_State* L);
void hashes_res_t_Members(lua_State* L);
void chunk_ref_Members(lua_State* L);
void shingle_Members(lua_State* L);
void normalized_text_Members(lua_State* L);
void shingles_Members(lua_State* L);
void query_res_t_Members(lua_State* L);
void PQM2_shingles_Members(lua_State* L);
void ShinglesArr_Members(lua_State* L);

// Headers, content entities, Received fields and the mime module.
void VEXHeadersMembers(lua_State* L);
void IContentEntityMembers(lua_State* L);
void ContentEntityIteratorMembers(lua_State* L);
void MimeReceivedFieldMembers(lua_State* L);
void ReceivedIteratorMembers(lua_State* L);
void MimeParserMembers(lua_State* L);
void StreamMembers(lua_State* L);
void AttachmentMembers(lua_State* L);
void FileMembers(lua_State* L);
void ArchiveMembers(lua_State* L);

// The Features and uspoofing modules.
void FeaturesConstants(lua_State* L);
void IAttributeInfoReaderMembers(lua_State* L);
void HtmlAttributesIteratorMembers(lua_State* L);
void ITagInfoReaderMembers(lua_State* L);
void IErrorInfoReaderMembers(lua_State* L);
void ISpecialTextReaderMembers(lua_State* L);
void IInvisibleTextReaderMembers(lua_State* L);
void HtmlTagIteratorMembers(lua_State* L);
void HtmlErrorIteratorMembers(lua_State* L);
void HtmlSpecialTextIteratorMembers(lua_State* L);
void HtmlInvisibleTextIteratorMembers(lua_State* L);
void IHtmlFeaturesReaderMembers(lua_State* L);
void ChecksMembers(lua_State* L);
void RestrictionLevelConstants(lua_State* L);
void CheckerMembers(lua_State* L);

// Collectors of the classes whose objects Lua may own.
int CollectArchive(lua_State* L);

}  // namespace rule_bindings
