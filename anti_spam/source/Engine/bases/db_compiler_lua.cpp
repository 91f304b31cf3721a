// The rule-script stage: chunks compiled into sections and run once, then the real-time and
// filtration settings the scripts define.

#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <new>

#include "DIdavo/VEXError.h"
#include "DIdavo/VexStdAllocator.h"
#include "DIdavo/file_utils.h"
#include "DIdavo/vex_log.h"
#include "EngineVersion.h"
#include "LuaSession.h"
#include "ProviderProxy.h"
#include "cloud_records/ClientConfig.h"
#include "db_compiler.h"
#include "dwc/encoding.h"

namespace {

// lua_dump hands over the compiled chunk in pieces, each appended to the section. A non-zero
// return stops the dump and becomes its result, which compile_lua_to_fs tests.
int LuaToFstorageWriter(lua_State*, const void* bytes, size_t size, void* section) {
    if (fstorage_append_data(static_cast<fstorage_section*>(section), bytes, size) != 0) {
        vex_log_error("lua_to_fstorage_writer: fstorage_section_set_data failed");
        return 1;
    }
    return 0;
}

// Reads the error on top of the stack without removing it. The text belongs to that Lua value, so
// callers log it first and pop afterwards.
const char* ErrorText(lua_State* L) {
    const char* text = lua_tostring(L, -1);
    return text != nullptr ? text : "(error object is not a string)";
}

// The compile-time state gets the libraries a rule chunk needs at load time, restricted as in
// every rule session.
int OpenCompileLibraries(lua_State* L) {
    // Opening comes before restricting, so that the restriction acts on the libraries just loaded.
    OpenRuleBaseLibraries(L);
    RestrictRuleLibraries(L);
    return 0;
}

using ConfigItems = std::map<int32_t, dwc::ClientConfigItem, std::less<int32_t>,
                             VexStdAllocator<std::pair<const int32_t, dwc::ClientConfigItem>>>;

// What the protected reader fills. Its C++ work happens in the helpers below, which never let an
// exception into the Lua frames around them.
struct LantrelRead {
    // Borrowed from SendLantrelConfig, whose local map outlives the protected call.
    ConfigItems* items;
    const VEXAllocator* allocator;
    dwc::ClientConfigItem* current = nullptr;
    // Set when memory runs out, not for a malformed item. It stops the item loops, and
    // SendLantrelConfig throws it once Lua has returned.
    int failure = VEX_OK;
};

// Makes a fresh item and selects its kind before any value is written. The pointer leads into a
// map node, which stays in place while other ids are added, so it holds until this id is erased.
dwc::ClientConfigItem* StartItem(LantrelRead* read, int32_t id) noexcept {
    try {
        // A later item of the same id replaces the earlier one.
        read->items->erase(id);
        auto placed = read->items->emplace(id, dwc::ClientConfigItem(read->allocator));
        placed.first->second.Select(id);
        return &placed.first->second;
    } catch (...) {
        read->failure = VEX_ERROR_NO_MEMORY;
        return nullptr;
    }
}

// Removes an item whose value proved unusable. StartItem has by then erased any earlier item of
// that id, so a good entry in LantrelConfig followed by a bad one in LantrelConfig2 leaves none.
void DropItem(LantrelRead* read, int32_t id) noexcept {
    read->items->erase(id);
}

bool SetText(LantrelRead* read, dwc::ClientConfigItem* item, const char* text, size_t length) noexcept {
    if (item->Get_Transport_CACert()->Assign(text, static_cast<int64_t>(length)) == VEX_OK)
        return true;
    read->failure = VEX_ERROR_NO_MEMORY;
    return false;
}

// A failure here leaves read->failure untouched, so the remaining servers are still read.
bool AddServer(LantrelRead* read, dwc::ClientConfigItem* item, const char* text, size_t length,
               uint32_t port) noexcept {
    try {
        item->Get_Transport_Servers()->EmplaceBack(read->allocator, text, static_cast<int64_t>(length), port);
        return true;
    } catch (...) {
        // An address that cannot be stored is left out.
        return false;
    }
}

// An integer, as Lua converts numbers and numeric texts; false for a fraction or anything else.
// The conversion raises no error.
bool RawInteger(lua_State* L, int index, lua_Integer* out) {
    // The flag tells a real 0 from a failed conversion, which also yields 0: 3.0 and "16" are
    // accepted, 2.5 is not.
    int is_integer = 0;
    *out = lua_tointegerx(L, index, &is_integer);
    return is_integer != 0;
}

// Reads "LantrelConfig", then "LantrelConfig2", with raw access and a type test before every
// use: a script's tables may be any shape, and a bad one only loses its item.
int ReadLantrelTables(lua_State* L) {
    // Runs under lua_pcall with the LantrelRead as its one argument, so a Lua error raised here
    // ends in the caller's status check. Results go into that structure and nothing is returned on
    // the stack.
    auto* read = static_cast<LantrelRead*>(lua_touserdata(L, 1));
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    const int globals = lua_gettop(L);
    // The order matters: StartItem replaces an item of the same id, so LantrelConfig2 overrides
    // LantrelConfig.
    for (const char* name : {"LantrelConfig", "LantrelConfig2"}) {
        lua_pushstring(L, name);
        const int type = lua_rawget(L, globals);
        if (type != LUA_TTABLE) {
            // A table that is simply absent is normal and passes without a warning.
            if (type != LUA_TNIL)
                vex_log_warning("Lantrel configuration: %s is not a table, ignored", name);
            lua_pop(L, 1);
            continue;
        }
        const int table = lua_gettop(L);
        const lua_Integer count = static_cast<lua_Integer>(lua_rawlen(L, table));
        for (lua_Integer i = 1; i <= count && read->failure == VEX_OK; ++i) {
            // Drops whatever the previous round left above the table. This lets every continue
            // below leave values behind without the stack growing with the number of items.
            lua_settop(L, table);
            if (lua_rawgeti(L, table, i) != LUA_TTABLE) {
                vex_log_warning("Lantrel configuration: item %d of %s is not a table, ignored",
                                static_cast<int>(i), name);
                continue;
            }
            const int item_table = lua_gettop(L);
            lua_pushliteral(L, "id");
            lua_rawget(L, item_table);
            lua_Integer id = 0;
            if (!RawInteger(L, -1, &id)) {
                vex_log_warning("Lantrel configuration: item %d of %s has no integer id, ignored",
                                static_cast<int>(i), name);
                continue;
            }
            // The range is checked on the full lua_Integer before the cast to 32 bits; otherwise
            // 4294967297 would be narrowed to 1 and pass for a valid id. Ids out of range are
            // skipped without a warning.
            if (id < 1 || id > dwc::ClientConfigItem::kLast)
                continue;
            dwc::ClientConfigItem* item = StartItem(read, static_cast<int32_t>(id));
            if (item == nullptr)
                break;
            bool usable = true;
            if (id == dwc::ClientConfigItem::kTransportServers) {
                // The servers are the numbered elements of the item's own table, next to its id,
                // and not under a "value" key. An item whose servers are all malformed is still
                // kept, with an empty list.
                const lua_Integer servers = static_cast<lua_Integer>(lua_rawlen(L, item_table));
                for (lua_Integer j = 1; j <= servers; ++j) {
                    lua_settop(L, item_table);
                    if (lua_rawgeti(L, item_table, j) != LUA_TTABLE) {
                        vex_log_warning("Lantrel configuration: server %d of %s is not a table, ignored",
                                        static_cast<int>(j), name);
                        continue;
                    }
                    const int server = lua_gettop(L);
                    lua_pushliteral(L, "address");
                    const int address_type = lua_rawget(L, server);
                    lua_pushliteral(L, "port");
                    lua_rawget(L, server);
                    lua_Integer port = 0;
                    // The address must be a true string, while the port may also be numeric text
                    // such as "443". The address was pushed first, so it lies at -2 below the
                    // port.
                    if (address_type != LUA_TSTRING || !RawInteger(L, -1, &port)) {
                        vex_log_warning("Lantrel configuration: server %d of %s is malformed, ignored",
                                        static_cast<int>(j), name);
                        continue;
                    }
                    size_t length = 0;
                    // The pointer is good while the string stays on the stack; AddServer uses it
                    // before the next round's lua_settop removes it.
                    const char* address = lua_tolstring(L, -2, &length);
                    AddServer(read, item, address, length, static_cast<uint32_t>(port));
                }
            } else if (id != dwc::ClientConfigItem::kEngineVersion &&
                       id != dwc::ClientConfigItem::kEngineVersionWithBuild) {
                // Every id other than the servers and the two engine versions takes its content
                // from "value". A version item named by a script stays in the map, but no value is
                // read for it.
                lua_pushliteral(L, "value");
                lua_rawget(L, item_table);
                lua_Integer number = 0;
                if (id == dwc::ClientConfigItem::kTransportCACert) {
                    size_t length = 0;
                    usable = lua_type(L, -1) == LUA_TSTRING &&
                             SetText(read, item, lua_tolstring(L, -1, &length), length);
                } else if (RawInteger(L, -1, &number)) {
                    *item->ValueAs<uint32_t>() = static_cast<uint32_t>(number);
                } else {
                    usable = false;
                }
                if (!usable)
                    vex_log_warning("Lantrel configuration: item %d of %s has no usable value, ignored",
                                    static_cast<int>(i), name);
            }
            // StartItem put the item into the map before its value was known, so an unusable one
            // has to be taken out again here.
            if (!usable)
                DropItem(read, static_cast<int32_t>(id));
        }
        lua_settop(L, globals);
    }
    return 0;
}

}  // namespace

void compile_lua_to_fs(fstorage* storage, uint32_t section_id, lua_State* L, const void* data, size_t size,
                       const char* chunk_name) {
    // Text only: Lua does not verify byte code, and an update's byte code could break the machine.
    // The chunk loads before its section is made, so a chunk that fails leaves no empty section.
    if (luaL_loadbufferx(L, static_cast<const char*>(data), size, chunk_name, "t") != LUA_OK) {
        vex_log_error("%hs: luaL_loadbuffer failed,error=%hs", "compile_lua_to_fs", ErrorText(L));
        lua_pop(L, 1);
        throw VEXErrorException(VEX_ERROR_LUA);
    }
    // The section is filled with the compiled form of the chunk although the input had to be text.
    fstorage_section* section = fstorage_get_section(storage, section_id);
    if (section == nullptr) {
        vex_log_error("%hs: fstorage_get_section failed.error = %hs ", "compile_lua_to_fs",
                      fstorage_strerror(storage));
        lua_pop(L, 1);
        throw VEXErrorException(VEX_ERROR_WRITE);
    }
    // lua_dump leaves the function on the stack, where ConfigureLua needs it for the run. The last
    // argument, 0, keeps the debug information, so errors raised from the stored chunk can still
    // name their lines.
    if (lua_dump(L, LuaToFstorageWriter, section, 0) != 0) {
        vex_log_error("%hs: lua_dump failed,error=%hs", "compile_lua_to_fs", "writing the section failed");
        throw VEXErrorException(VEX_ERROR_WRITE);
    }
}

int DBCompiler::CompileLuaFiles(lua_State* L, fstorage* storage, const SharedEStringArray& entries) {
    return ConfigureLua(L, storage, entries, kSectionRuleIndex, kSectionRuleChunk, kSectionRuleChunkLast);
}

// Compiles each entry into its own section and runs it once in the same state, so a later chunk
// sees the globals of earlier ones. Failures, including those thrown by compile_lua_to_fs, come
// back as codes, which callers must check.
int DBCompiler::ConfigureLua(lua_State* L, fstorage* storage, const SharedEStringArray& entries,
                             uint32_t index_section, uint32_t first_section, uint32_t last_section) {
    if (L == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    try {
        // Expects first_section not to exceed last_section, as the difference is unsigned. With
        // sections 100 and 110, up to 10 entries are accepted and fill 100 to 109.
        if (entries.Count() > static_cast<int64_t>(last_section - first_section)) {
            vex_log_error("%hs: invalid number of lua files in update", "proceed_lua");
            return VEX_ERROR_READ;
        }
        // Opening the libraries can raise a Lua error, for instance when memory runs out. Doing it
        // through lua_pcall turns that into a status instead of a panic.
        lua_pushcfunction(L, OpenCompileLibraries);
        if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
            vex_log_error("%hs exception(%hs) while compiling lua. Exception code:%d", "proceed_lua",
                          ErrorText(L), VEX_ERROR_LUA);
            lua_pop(L, 1);
            return VEX_ERROR_LUA;
        }
        for (int64_t i = 0; i < entries.Count(); ++i) {
            const SqueezeEntry& entry = entries[i];
            vex_log_flood("LUA configuration: load file %hs", entry.name.Data());
            compile_lua_to_fs(storage, first_section + static_cast<uint32_t>(i), L, entry.data.data(),
                              static_cast<size_t>(entry.data.size()), entry.name.Data());
            // Takes the function that compile_lua_to_fs left on the stack and runs it. The run
            // both proves that the chunk loads and defines the globals that ProcessLuaConfigs
            // reads later.
            if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
                vex_log_error("%hs: load table of functions failed,error=%hs", "compile_lua_to_fs_with_pcall",
                              ErrorText(L));
                lua_pop(L, 1);
                return VEX_ERROR_LUA;
            }
        }
        fstorage_section* index = fstorage_get_section(storage, index_section);
        if (index == nullptr) {
            vex_log_error("%hs: fstorage_get_section failed", "proceed_lua");
            return VEX_ERROR_WRITE;
        }
        // Written after every chunk has compiled and run, so a failed set gets no index. The
        // second word is the number of chunk sections, counted from first_section.
        const uint32_t words[2] = {1, static_cast<uint32_t>(entries.Count())};
        if (fstorage_append_data(index, words, sizeof(words)) != 0) {
            vex_log_error("%hs: fstorage_append_data failed", "proceed_lua");
            return VEX_ERROR_WRITE;
        }
        return VEX_OK;
    } catch (const VEXErrorException& e) {
        vex_log_error("%hs exception(%hs) while compiling lua. Exception code:%d", "proceed_lua", e.what(),
                      e.code);
        return e.code;
    } catch (...) {
        vex_log_error("%hs unknown exception while compiling lua", "proceed_lua");
        return VEX_ERROR_UNSPECIFIED;
    }
}

// Collects the scripts of all listed archives and of the rule folder, compiles them and reads the
// settings they define. Without a rules line in the list, the folder's scripts are not compiled
// either.
void DBCompiler::ProcessLuaUpdates(fstorage* storage, const TEString<char>& list) {
    if (list.Length() == 0 || storage == nullptr) {
        vex_log_error("LUA configuration: invalid data");
        throw VEXErrorException(VEX_ERROR_INVALID_DATA);
    }
    TEString<char> value(allocator_);
    int64_t at =
        NextTypeListEntry(list, kTagRules, 0, &value, "LUA configuration: error while parsing file list");
    if (at < 0) {
        vex_log_info("LUA configuration: No lua updates");
        return;
    }
    SharedEStringArray entries(allocator_);
    for (; at >= 0; at = NextTypeListEntry(list, kTagRules, at + 1, &value,
                                           "LUA configuration: error while parsing file list"))
        UnsqueezeUpdateFile(value, entries);
    // The folder's scripts are appended after those of the update, so they run later and can
    // redefine globals set by the update.
    LoadRuleFolderFiles("lua", VEX_ERROR_NO_MEMORY, entries);
    // The same state serves the compile and the settings, because the settings are globals left
    // behind by the chunks. It must live until ProcessLuaConfigs returns.
    LuaHolder holder(allocator_);
    const int rc = CompileLuaFiles(holder.GetState(), storage, entries);
    if (rc != VEX_OK) {
        vex_log_error("%hs: compilation error. Error code:%d", "proceed_lua", rc);
        // The precise code is in the log line; the caller sees VEX_ERROR_LUA for every kind of
        // failure.
        throw VEXErrorException(VEX_ERROR_LUA);
    }
    // A returned error is logged and the compile goes on. An exception, such as the one
    // SendLantrelConfig throws when memory runs out, still passes through.
    if (ProcessLuaConfigs(storage, holder.GetState()) != VEX_OK)
        vex_log_error("process_lua_configs failed");
}

// A Lantrel failure returns before ReadCFConfig, so break_words_on_hieroglyphs_ then keeps the
// value it had.
int DBCompiler::ProcessLuaConfigs(fstorage* storage, lua_State* L) {
    vex_log_debug("%hs: proceeding lantrel config", "process_lua_configs");
    const int rc = SendLantrelConfig(L, storage);
    if (rc != VEX_OK) {
        vex_log_error("%hs:LUA configuration: sending config to lantrel failed(%d)", "process_lua_configs",
                      rc);
        return rc;
    }
    vex_log_debug("Lua: proceeding cf");
    return ReadCFConfig(L);
}

// Reads the items from the scripts' tables, adds the engine version, encodes the message, sends it
// to the provider and stores the same bytes in the base.
int DBCompiler::SendLantrelConfig(lua_State* L, fstorage* storage) {
    ConfigItems items{VexStdAllocator<std::pair<const int32_t, dwc::ClientConfigItem>>(allocator_)};
    LantrelRead read{&items, allocator_};
    lua_pushcfunction(L, ReadLantrelTables);
    lua_pushlightuserdata(L, &read);
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
        vex_log_warning("Lantrel configuration: reading the tables failed: %hs", ErrorText(L));
        lua_pop(L, 1);
        // An error partway leaves a partial set of items, which is discarded as a whole and then
        // treated as no configuration.
        items.clear();
    }
    // Thrown here and not inside the reader, so that the exception crosses no Lua frames.
    if (read.failure != VEX_OK)
        throw VEXErrorException(read.failure);
    // Scripts that define no items are not an error: nothing is sent and no section is made.
    if (items.empty()) {
        vex_log_warning("Lantrel configuration: getting lantrel configuration from lua failed");
        return VEX_OK;
    }
    dwc::ClientInternalItem message(allocator_);
    message.Select(dwc::ClientInternalItem::kConfig);
    for (auto& [id, item] : items)
        message.Get_Config()->PushBack(item);
    // The version comes from the engine and is appended after the scripts' items, which the map
    // delivers in ascending id order.
    dwc::ClientConfigItem version(allocator_);
    version.Select(dwc::ClientConfigItem::kEngineVersionWithBuild);
    if (GetVEXEngineVersion(context_, version.Get_EngineVersionWithBuild()) != 0)
        return VEX_ERROR_ENGINE_INIT;
    message.Get_Config()->PushBack(version);
    TEString<char> encoded(allocator_);
    if (message.Encode(dwc::AppendToEStringSink, &encoded).status != 0) {
        vex_log_error("Lantrel configuration: lantrel configuration serializing failed");
        return VEX_ERROR_INTERNAL;
    }
    lantrel::ProviderProxy proxy(allocator_);
    // Sending is done on a best-effort basis. A provider that cannot be reached costs a warning,
    // and the configuration is still written to the base below.
    if (proxy.Init(context_ != nullptr && context_->base_path != nullptr ? context_->base_path : "") !=
        VEX_OK) {
        vex_log_warning("Lantrel configuration: error during provider proxy initialization");
    } else if (proxy.SendBytes(encoded.Data(), static_cast<uint64_t>(encoded.Length())) != VEX_OK) {
        vex_log_warning("Lantrel configuration: can't set config to lantrel");
    } else {
        vex_log_debug("Lantrel configuration: lantrel config has set");
    }
    fstorage_section* section = fstorage_section_create(storage, kSectionLantrelConfig);
    if (section == nullptr) {
        vex_log_error("Lantrel configuration: fstorage_section_create failed. Error: %s",
                      fstorage_strerror(storage));
        return VEX_ERROR_NO_MEMORY;
    }
    if (fstorage_section_realloc(section, static_cast<size_t>(encoded.Length())) != 0) {
        vex_log_error("Lantrel configuration: fstorage_section_realloc failed. Error: %s",
                      fstorage_strerror(storage));
        return VEX_ERROR_NO_MEMORY;
    }
    if (fstorage_section_set_data(section, encoded.Data(), static_cast<size_t>(encoded.Length())) != 0) {
        vex_log_error("Lantrel configuration: fstorage_set_data failed. Error: %s",
                      fstorage_strerror(storage));
        return VEX_ERROR_NO_MEMORY;
    }
    return VEX_OK;
}

namespace {

// Writes through the pointer argument when CFConfig is a table and its field is a real boolean. In
// all other cases, including 0 or "false" as text, the caller's flag stays as it was.
int ReadBreakWords(lua_State* L) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_pushliteral(L, "CFConfig");
    if (lua_rawget(L, -2) != LUA_TTABLE)
        return 0;
    lua_pushliteral(L, "break_words_on_hieroglyphs");
    if (lua_rawget(L, -2) != LUA_TBOOLEAN)
        return 0;
    *static_cast<int*>(lua_touserdata(L, 1)) = lua_toboolean(L, -1);
    return 0;
}

}  // namespace

int DBCompiler::ReadCFConfig(lua_State* L) {
    // Resets the default first, so that a value from an earlier compile with this object does not
    // carry over when the scripts set none.
    break_words_on_hieroglyphs_ = true;
    // Three states: -1 means the scripts gave no usable value, 0 false and 1 true. A Lua error
    // also leaves -1, so it ends in the same warning and the default.
    int flag = -1;
    lua_pushcfunction(L, ReadBreakWords);
    lua_pushlightuserdata(L, &flag);
    if (lua_pcall(L, 1, 0, 0) != LUA_OK)
        lua_pop(L, 1);
    if (flag < 0) {
        vex_log_warning("CF configuration: getting cf configuration from lua failed");
        return VEX_OK;
    }
    break_words_on_hieroglyphs_ = flag != 0;
    return VEX_OK;
}
