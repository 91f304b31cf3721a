// Lua members of the header sets, content entities, Received fields and the mime module.

#include <new>
#include <string>

#include "ContentEntityIterator.h"
#include "DIdavo/digest_utils.h"
#include "MimeReceivedIterator.h"
#include "VEXHeaders.h"
#include "mime_entity.h"
#include "mime_parser.h"
#include "received_field.h"
#include "rule_bindings.h"
#include "rule_bindings_types.h"
#include "streams.h"

using tolua::method;

MimeReceivedField* MimeReceivedIterator::get() const {
    // The table of a MIME entity holds at most 256 fields.
    if (entity == nullptr || position < 0 || position > 255) {
        return nullptr;
    }
    return entity->GetReceivedField(position);
}

MimeReceivedField* MimeReceivedIterator::next() {
    MimeReceivedField* field = get();
    if (field != nullptr) {
        ++position;
    }
    return field;
}

namespace rule_bindings {
namespace {

// MD5 of one of the entity's texts, in the entity's own digest buffer.
template <const char* (RuleContentEntity::*Text)(size_t*) const, tolua::Name N>
int EntityDigest(lua_State* L, const RuleContentEntity* entity) {
    bool failed = false;
    try {
        size_t length = 0;
        const char* bytes = (entity->*Text)(&length);
        md5_buffer_hex(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0, entity->digest);
    } catch (...) {
        failed = true;
    }
    if (failed) {
        return luaL_error(L, "unexpected exception in function '%s'", N.value);
    }
    lua_pushstring(L, entity->digest);
    return 1;
}

template <const char* (RuleContentEntity::*Text)(size_t*) const, tolua::Name N>
void AddDigest(lua_State* L) {
    tolua::function(L, N.value, self_only<const RuleContentEntity, N, &EntityDigest<Text, N>>);
}

template <class S>
int StreamData(lua_State* L, S* stream) {
    const void* data = stream->GetData();
    if (data == nullptr) {
        lua_pushnil(L);
    } else {
        lua_pushlightuserdata(L, const_cast<void*>(data));
    }
    return 1;
}

// The bytes themselves, for rules that read the text of a file in an archive: GetData gives only
// their address.
int StreamText(lua_State* L, const mime::Stream* stream) {
    const char* data = stream->GetData();
    if (data == nullptr) {
        lua_pushnil(L);
    } else {
        lua_pushlstring(L, data, stream->GetSize());
    }
    return 1;
}

int ParserReceivedIterator(lua_State* L, MimeParser* parser) {
    MimeReceivedIterator iterator{nullptr, 0};
    bool failed = false;
    try {
        iterator.entity = parser->GetRootEntity();
    } catch (...) {
        failed = true;
    }
    if (failed) {
        return luaL_error(L, "unexpected exception in function 'getReceivedIterator'");
    }
    using R = tolua::Ret<MimeReceivedIterator>;
    if (!R::push(L, R::make(L, std::move(iterator)))) {
        return luaL_error(L, "not enough memory");
    }
    return 1;
}

bool IsArchiveClass(lua_State* L, int index) {
    lua_getfield(L, LUA_REGISTRYINDEX, "Archive");
    const bool same = lua_rawequal(L, -1, index) != 0;
    lua_pop(L, 1);
    return same;
}

mime::Archive* MakeArchive(lua_State* L, const mime::Stream* stream) noexcept {
    void* block = tolua::alloc_block(L, sizeof(mime::Archive));
    if (block == nullptr) {
        return nullptr;
    }
    try {
        return new (block) mime::Archive(*stream);
    } catch (...) {
        tolua::free_block(L, block, sizeof(mime::Archive));
        return nullptr;
    }
}

// A file of another archive read as an archive: its bytes are copied, since a script may delete
// the archive that holds the file while the inner one still reads them.
class CopiedStream : public mime::Stream {
public:
    explicit CopiedStream(const mime::Stream& from)
        : bytes_(from.GetData(), from.GetSize()), path_(from.GetPath() != nullptr ? from.GetPath() : "") {}
    const char* GetData() const override { return bytes_.data(); }
    size_t GetSize() const override { return bytes_.size(); }
    const char* GetPath() const override { return path_.c_str(); }

private:
    std::string bytes_;
    std::string path_;
};

char k_copied_stream;  // registry key of the copies' metatable

int CollectCopiedStream(lua_State* L) {
    auto* holder = static_cast<CopiedStream**>(lua_touserdata(L, 1));
    delete *holder;
    *holder = nullptr;
    return 0;
}

CopiedStream* Copy(const mime::Stream* from) noexcept {
    try {
        return new CopiedStream(*from);
    } catch (...) {
        return nullptr;
    }
}

// Pushes a Lua-held copy of the stream; null when memory runs out. The userdata has its
// metatable before the copy is made, so nothing allocated can be left without an owner.
const mime::Stream* PushCopy(lua_State* L, const mime::Stream* from) {
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, &k_copied_stream) != LUA_TTABLE) {
        lua_pop(L, 1);
        lua_createtable(L, 0, 1);
        lua_pushcfunction(L, &CollectCopiedStream);
        lua_setfield(L, -2, "__gc");
        lua_pushvalue(L, -1);
        lua_rawsetp(L, LUA_REGISTRYINDEX, &k_copied_stream);
    }
    auto* holder = static_cast<CopiedStream**>(lua_newuserdata(L, sizeof(CopiedStream*)));
    *holder = nullptr;
    lua_insert(L, -2);
    lua_setmetatable(L, -2);
    *holder = Copy(from);
    return *holder;
}

// An archive belongs to the check it reads: Lua frees it when it is no longer reachable (a file
// handed out keeps it reachable) or when the check scope ends, whichever comes first, so an
// archive the script never deletes cannot outlive the attachment it reads.
int ArchiveNew(lua_State* L) {
    tolua::Err err;
    if (!IsArchiveClass(L, 1)) {
        err = tolua::Err{1, "Archive"};
        tolua::raise_function_error(L, "new", err);
    }
    if (!tolua::check_usertype(L, 2, "const Stream", false, &err) || !tolua::check_noobj(L, 3, &err)) {
        tolua::raise_function_error(L, "new", err);
    }
    const auto* stream = static_cast<const mime::Stream*>(tolua::to_object(L, 2));
    if (stream == nullptr) {
        lua_pushnil(L);
        return 1;
    }
    // What the archive reads must live as long as it: an attachment lives for the check, a file
    // of another archive only as long as that one.
    if (tolua::is_usertype(L, 2, "const File")) {
        stream = PushCopy(L, stream);
    } else {
        lua_pushvalue(L, 2);
    }
    mime::Archive* archive = stream != nullptr ? MakeArchive(L, stream) : nullptr;
    if (archive == nullptr) {
        return luaL_error(L, "not enough memory");
    }
    if (!tolua::push_new(L, archive, "Archive", &tolua::collect_copy<mime::Archive>,
                         &tolua::destroy_copy<mime::Archive>, true)) {
        return luaL_error(L, "not enough memory");
    }
    lua_pushvalue(L, -2);
    lua_setuservalue(L, -2);
    return 1;
}

// Frees the archive now; its Lua object then reports "invalid 'self'".
int ArchiveDelete(lua_State* L) {
    tolua::Err err;
    if (!tolua::check_usertype(L, 1, "Archive", false, &err) || !tolua::check_noobj(L, 2, &err)) {
        tolua::raise_function_error(L, "delete", err);
    }
    if (tolua::to_object(L, 1) == nullptr) {
        tolua::raise_invalid_self(L, "delete");
    }
    // The class's release routine frees the object once, forgets it and nulls its pointer.
    lua_getfield(L, LUA_REGISTRYINDEX, "Archive");
    lua_getfield(L, -1, "__gc");
    lua_pushvalue(L, 1);
    lua_call(L, 1, 0);
    return 0;
}

enum : int { kFileOk, kFileException };

int ReadNextFile(mime::Archive* archive, bool skip_data, mime::File** file) noexcept {
    try {
        *file = archive->NextFile(skip_data);
        return kFileOk;
    } catch (...) {
        *file = nullptr;
        return kFileException;
    }
}

int ArchiveNextFile(lua_State* L) {
    tolua::Err err;
    if (!tolua::check_usertype(L, 1, "Archive", false, &err) || !tolua::check_boolean(L, 2, true, &err) ||
        !tolua::check_string(L, 3, true, &err) || !tolua::check_noobj(L, 4, &err)) {
        tolua::raise_function_error(L, "NextFile", err);
    }
    auto* archive = static_cast<mime::Archive*>(tolua::to_object(L, 1));
    if (archive == nullptr) {
        tolua::raise_invalid_self(L, "NextFile");
    }
    // Without an argument the files come without their bytes.
    const bool skip_data = lua_gettop(L) < 2 || lua_toboolean(L, 2) != 0;
    mime::File* file = nullptr;
    if (ReadNextFile(archive, skip_data, &file) != kFileOk) {
        return luaL_error(L, "unexpected exception in function 'NextFile'");
    }
    if (file == nullptr) {
        lua_pushnil(L);
        lua_pushnil(L);
        return 2;
    }
    tolua::push_usertype(L, file, "const File");
    // A file lives in its archive: the archive stays while the file is reachable.
    lua_pushvalue(L, 1);
    lua_setuservalue(L, -2);
    lua_pushstring(L, file->GetPath());
    return 2;
}

}  // namespace

void VEXHeadersMembers(lua_State* L) {
    tolua::function(L, "AddHeader", method<&VEXHeaders::AddHeader, "AddHeader">::fn);
    tolua::function(L, "SetHeader", method<&VEXHeaders::SetHeader, "SetHeader">::fn);
    tolua::function(L, "DelHeader", method<&VEXHeaders::DelHeader, "DelHeader">::fn);
    tolua::function(L, "HasHeader", method<&VEXHeaders::HasHeader, "HasHeader">::fn);
    tolua::function(L, "GetHeaderValue", method<&VEXHeaders::GetHeaderValue, "GetHeaderValue", 13>::fn);
    tolua::function(L, "GetNewHeader", method<&VEXHeaders::GetNewHeader, "GetNewHeader">::fn);
    tolua::function(L, "GetHeaderFull", method<&VEXHeaders::GetHeaderFull, "GetHeaderFull">::fn);
    tolua::function(L, "SetIteratorStart", method<&VEXHeaders::SetIteratorStart, "SetIteratorStart">::fn);
}

void IContentEntityMembers(lua_State* L) {
    using E = RuleContentEntity;
    tolua::function(L, "get_original_headers_str",
                    method<&E::get_original_headers_str, "get_original_headers_str">::fn);
    tolua::function(L, "get_original_body_str",
                    method<&E::get_original_body_str, "get_original_body_str">::fn);
    tolua::function(L, "get_cf_body_str", method<&E::get_cf_body_str, "get_cf_body_str">::fn);
    AddDigest<&E::get_original_headers_str, "get_original_headers_md5">(L);
    AddDigest<&E::get_original_body_str, "get_original_body_md5">(L);
    AddDigest<&E::get_cf_body_str, "get_cf_body_md5">(L);
}

void ContentEntityIteratorMembers(lua_State* L) {
    tolua::function(L, "GetNext", method<&ContentEntityIterator::GetNext, "GetNext">::fn);
    tolua::function(L, "Reset", method<&ContentEntityIterator::Reset, "Reset">::fn);
}

void MimeReceivedFieldMembers(lua_State* L) {
    using F = MimeReceivedField;
    tolua::function(L, "get_from_domain", method<&F::get_from_domain, "get_from_domain">::fn);
    tolua::function(L, "get_from_tcp_info1", method<&F::get_from_tcp_info1, "get_from_tcp_info1">::fn);
    tolua::function(L, "get_from_tcp_info2", method<&F::get_from_tcp_info2, "get_from_tcp_info2">::fn);
    tolua::function(L, "get_from_tcp_add", method<&F::get_from_tcp_add, "get_from_tcp_add">::fn);
    tolua::function(L, "get_by_domain", method<&F::get_by_domain, "get_by_domain">::fn);
    tolua::function(L, "get_by_tcp_info1", method<&F::get_by_tcp_info1, "get_by_tcp_info1">::fn);
    tolua::function(L, "get_by_tcp_info2", method<&F::get_by_tcp_info2, "get_by_tcp_info2">::fn);
    tolua::function(L, "get_by_tcp_add", method<&F::get_by_tcp_add, "get_by_tcp_add">::fn);
    tolua::constant(L, "UNKNOWN_TOKEN", 0);
    tolua::constant(L, "UNEXPECTED_FROM", 1);
    tolua::constant(L, "UNEXPECTED_BY", 2);
    tolua::constant(L, "UNEXPECTED_OPT_INFO", 3);
    tolua::constant(L, "UNEXPECTED_DATE", 4);
    tolua::constant(L, "UNEXPECTED_ADDRESS", 5);
    tolua::constant(L, "WRONG_ADDRESS_POSITION", 6);
}

void ReceivedIteratorMembers(lua_State* L) {
    using I = MimeReceivedIterator;
    tolua::function(L, "next", method<&I::next, "next">::fn);
    tolua::function(L, "get", method<&I::get, "get">::fn);
    tolua::function(L, "reset", method<&I::reset, "reset">::fn);
}

void MimeParserMembers(lua_State* L) {
    tolua::function(L, "getReceivedIterator",
                    self_only<MimeParser, "getReceivedIterator", &ParserReceivedIterator>);
}

void StreamMembers(lua_State* L) {
    tolua::function(L, "GetData", self_only<const mime::Stream, "GetData", &StreamData<const mime::Stream>>);
    tolua::function(L, "GetSize", method<&mime::Stream::GetSize, "GetSize">::fn);
    tolua::function(L, "GetText", self_only<const mime::Stream, "GetText", &StreamText>);
}

void AttachmentMembers(lua_State* L) {
    using A = mime::Attachment;
    tolua::function(L, "GetData", self_only<const A, "GetData", &StreamData<const A>>);
    tolua::function(L, "GetSize", method<&A::GetSize, "GetSize">::fn);
    tolua::function(L, "GetName", method<&A::GetPath, "GetName">::fn);
}

void FileMembers(lua_State* L) {
    using F = mime::File;
    tolua::function(L, "GetData", self_only<const F, "GetData", &StreamData<const F>>);
    tolua::function(L, "GetSize", method<&F::GetSize, "GetSize">::fn);
    tolua::function(L, "GetPath", method<&F::GetPath, "GetPath">::fn);
}

void ArchiveMembers(lua_State* L) {
    tolua::function(L, "new", &ArchiveNew);
    tolua::function(L, "delete", &ArchiveDelete);
    tolua::function(L, "NextFile", &ArchiveNextFile);
}

}  // namespace rule_bindings
