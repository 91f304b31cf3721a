// The options table ("OptionsDefault") and the DNS zone lists ("RBLS") that the first rule chunk
// of a base defines. Each load runs the chunk in a state of its own and reads the tables inside a
// protected call with raw accesses and type tests, so base content of any shape gives a code and
// never reaches Lua's panic handler.

#include <math.h>
#include <string.h>

#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "Database.h"
#include "DIdavo/VexMemory.h"
#include "tolua/call.h"

#include <lua.hpp>

namespace {

// Values of the list_type field in "RBLS". A request for type 2 also collects lists of type 3, see
// ReadZones.
constexpr int32_t kRblTypeRbl = 1;
constexpr int32_t kRblTypeSurbl = 2;
constexpr int32_t kRblTypeVexSurbl = 3;

// A state with the base and table libraries that has run the chunk; load and run errors are
// ignored (they leave the tables missing). Null when no state can be made.
lua_State* RunConfigChunk(const void* data, size_t size) {
    lua_State* L = luaL_newstate();
    if (L == nullptr) return nullptr;
    // The chunk gets no other libraries, so one that calls into string or math stops with a run
    // error there. Globals it set before that point remain readable.
    luaL_requiref(L, "_G", luaopen_base, 1);
    luaL_requiref(L, "table", luaopen_table, 1);
    // luaL_requiref leaves each module on the stack; they are dropped so that the chunk starts on
    // an empty one.
    lua_settop(L, 0);
    if (luaL_loadbufferx(L, static_cast<const char*>(data), size, "config", nullptr) == LUA_OK) {
        (void)CallLua(L, 0, 0);
    }
    // Removes an error message if there is one, so the caller gets an empty stack in every case.
    lua_settop(L, 0);
    return L;
}

// The raw field of the table at the top; leaves the value pushed.
int RawField(lua_State* L, const char* name) {
    // The pushed name moves the table from -1 to -2. lua_rawget replaces the name with the value,
    // so the stack grows by one and the caller has to pop it.
    lua_pushstring(L, name);
    return lua_rawget(L, -2);
}

// Leaves the stack as it was. A missing or unsuitable value gives 0: the string "12" is converted
// to 12, while 2.5 has no integer form and gives 0.
int32_t IntegerField(lua_State* L, const char* name) {
    RawField(L, name);
    int is_number = 0;
    lua_Integer value = lua_tointegerx(L, -1, &is_number);
    lua_pop(L, 1);
    return is_number != 0 ? static_cast<int32_t>(value) : 0;
}

// Converting a double outside the int32_t range is undefined in C++, so the limits are tested
// first. 2.9 gives 2, -2.9 gives -2, 3e9 gives INT32_MAX, and NaN or an infinity gives 0.
int32_t TruncatedWeight(double value) {
    if (!isfinite(value)) return 0;
    if (value >= 2147483647.0) return INT32_MAX;
    if (value <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// The global table, raw, without running any metamethod of the chunk's making.
int RawGlobal(lua_State* L, const char* name) {
    lua_pushglobaltable(L);
    lua_pushstring(L, name);
    int type = lua_rawget(L, -2);
    lua_remove(L, -2);
    return type;
}

// Carries arguments and results through the one pointer a lua_CFunction can be given. filled
// counts the entries begun, not those finished, so cleanup also reaches an entry that failed
// halfway.
struct OptionsRead {
    const VEXAllocator* allocator;
    DatabaseOption* entries;
    uint32_t count;
    uint32_t filled;
    int rc;
};

// Copies the value at the top without popping it. A nil, boolean or table becomes an empty string,
// so a null result means only that memory ran out. A number is converted in place, which changes
// the stack slot and not the chunk's table.
char* CopyText(const VEXAllocator* allocator, lua_State* L) {
    const char* text = lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER ? lua_tostring(L, -1) : "";
    return VEXStrdup(allocator, text != nullptr ? text : "");
}

// Runs inside ProtectedRead and leaves its result in the OptionsRead struct, because a Lua error
// can jump out of it at an allocating call. LoadOptionsFromLuaBuffer owns the cleanup for that
// case and for the plain error returns.
int ReadOptions(lua_State* L) {
    auto* read = static_cast<OptionsRead*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    if (RawGlobal(L, "OptionsDefault") != LUA_TTABLE) {
        read->rc = VEX_ERROR_INVALID_DATA;
        return 0;
    }
    const lua_Unsigned n = lua_rawlen(L, 1);
    // An empty table is invalid data. The upper bound limits the array to 4 GiB in bytes and so
    // keeps n within the uint32_t count.
    if (n == 0 || n > UINT32_MAX / sizeof(DatabaseOption)) {
        read->rc = n == 0 ? VEX_ERROR_INVALID_DATA : VEX_ERROR_NO_MEMORY;
        return 0;
    }
    read->entries = vex::NewZeroedArray<DatabaseOption>(read->allocator, n);
    if (read->entries == nullptr) {
        read->rc = VEX_ERROR_NO_MEMORY;
        return 0;
    }
    read->count = static_cast<uint32_t>(n);
    for (lua_Unsigned k = 1; k <= n; ++k) {
        DatabaseOption& option = read->entries[k - 1];
        // Set before the strings are copied, so a failure within this entry still gets it cleaned
        // up. The array starts zeroed, and a string not yet copied is a null pointer rather than
        // garbage.
        read->filled = static_cast<uint32_t>(k);
        const bool table = lua_rawgeti(L, 1, static_cast<lua_Integer>(k)) == LUA_TTABLE;
        if (table) {
            RawField(L, "key");
            option.key = CopyText(read->allocator, L);
            lua_pop(L, 1);
            option.id = IntegerField(L, "id");
            option.default_value = IntegerField(L, "default");
            option.min = IntegerField(L, "min");
            option.max = IntegerField(L, "max");
            RawField(L, "default_str");
            option.default_text = CopyText(read->allocator, L);
            lua_pop(L, 1);
        } else {
            // An entry that is no table keeps its slot, with empty strings and zero numbers, so
            // entries[k - 1] still corresponds to Lua index k.
            option.key = VEXStrdup(read->allocator, "");
            option.default_text = VEXStrdup(read->allocator, "");
        }
        lua_pop(L, 1);
        if (option.key == nullptr || option.default_text == nullptr) {
            read->rc = VEX_ERROR_NO_MEMORY;
            return 0;
        }
        vex_log_flood("LoadOptionsFromLuaBuffer key: %hs default: %i", option.key, option.default_value);
    }
    read->rc = VEX_OK;
    return 0;
}

// Zones go straight into the caller's list, so a failure midway leaves some behind; LoadZones then
// empties the list.
struct ZonesRead {
    const VEXAllocator* allocator;
    int32_t type;
    wobl::array<DatabaseZone>* zones;
    int rc;
};

int ReadZones(lua_State* L) {
    auto* read = static_cast<ZonesRead*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    // A missing or empty "RBLS" is an error, but a filled one without a list of the wanted type
    // ends in VEX_OK and no zones.
    if (RawGlobal(L, "RBLS") != LUA_TTABLE || lua_rawlen(L, 1) == 0) {
        read->rc = VEX_ERROR_INVALID_DATA;
        return 0;
    }
    const lua_Unsigned m = lua_rawlen(L, 1);
    for (lua_Unsigned k = 1; k <= m; ++k) {
        if (lua_rawgeti(L, 1, static_cast<lua_Integer>(k)) != LUA_TTABLE) {
            lua_pop(L, 1);
            continue;
        }
        const int32_t list_type = IntegerField(L, "list_type");
        // A request for type 2 takes lists of types 2 and 3, a request for type 1 takes only lists
        // of type 1.
        if (list_type == read->type || (list_type == kRblTypeVexSurbl && read->type == kRblTypeSurbl)) {
            // The list's zones are the array entries of the same table that holds list_type; the
            // named field does not count towards the raw length.
            const lua_Unsigned entries = lua_rawlen(L, -1);
            for (lua_Unsigned j = 1; j <= entries; ++j) {
                if (lua_rawgeti(L, -1, static_cast<lua_Integer>(j)) != LUA_TTABLE) {
                    lua_pop(L, 1);
                    continue;
                }
                RawField(L, "zone");
                DatabaseZone zone{0, CopyText(read->allocator, L)};
                lua_pop(L, 1);
                RawField(L, "weight");
                zone.weight = TruncatedWeight(lua_tonumber(L, -1));
                // Pops the weight and the zone entry together, so the list table is on top again
                // for the next j.
                lua_pop(L, 2);
                // A successful append hands the string to the list. Otherwise it is still owned
                // here and has to be freed.
                if (zone.zone == nullptr || read->zones->Append(&zone, 1) != VEX_OK) {
                    VEXFree(read->allocator, zone.zone);
                    read->rc = VEX_ERROR_NO_MEMORY;
                    return 0;
                }
            }
        }
        lua_pop(L, 1);
    }
    read->rc = VEX_OK;
    return 0;
}

// Runs a reader in protected mode; a Lua error (memory) gives 3.
int ProtectedRead(lua_State* L, lua_CFunction reader, void* read, int* rc) {
    lua_pushcfunction(L, reader);
    lua_pushlightuserdata(L, read);
    int status = CallLua(L, 1, 0);
    // The reader sets *rc itself when it returns normally. After a Lua error that value may be
    // stale, so it is overwritten, and the message is popped.
    if (status != LUA_OK) {
        lua_pop(L, 1);
        *rc = VEX_ERROR_NO_MEMORY;
    }
    return *rc;
}

}  // namespace

// Takes no lock itself; GetFilterOptions calls it with load_mutex_ held. Options that were loaded
// once are kept, so pointers already handed out stay valid across later calls.
int Database::LoadOptionsFromLuaBuffer(const void* data, size_t size) {
    if (options_ != nullptr && options_->count > 0) return VEX_OK;
    if (data == nullptr) return VEX_ERROR_INVALID_ARGUMENT;
    lua_State* L = RunConfigChunk(data, size);
    if (L == nullptr) return VEX_ERROR_LUA;
    OptionsRead read{allocator_, nullptr, 0, 0, VEX_ERROR_INVALID_DATA};
    int rc = ProtectedRead(L, ReadOptions, &read, &read.rc);
    // The state can go before the result is used, because the texts were copied out with
    // allocator_.
    lua_close(L);
    if (rc == VEX_OK && options_ == nullptr) {
        options_ = static_cast<DatabaseOptionList*>(VEXCalloc(allocator_, sizeof(DatabaseOptionList)));
        if (options_ == nullptr) rc = VEX_ERROR_NO_MEMORY;
    }
    if (rc != VEX_OK) {
        for (uint32_t i = 0; i < read.filled; ++i) {
            VEXFree(allocator_, read.entries[i].key);
            VEXFree(allocator_, read.entries[i].default_text);
        }
        VEXFree(allocator_, read.entries);
        return rc;
    }
    // The check at the top lets only a list with count 0 get this far, so there are no old strings
    // to free, just the array.
    VEXFree(allocator_, options_->entries);
    options_->entries = read.entries;
    options_->count = read.count;
    return VEX_OK;
}

// Loads the options on first use. The struct copy shares the entries pointer with options_, so the
// array and its strings still belong to the database and the caller must not free them.
int Database::GetFilterOptions(DatabaseOptionList* options) {
    if (options == nullptr) return VEX_ERROR_INVALID_ARGUMENT;
    ScopedMutexLock lock(load_mutex_);
    if (first_chunk_.data != nullptr) {
        int rc = LoadOptionsFromLuaBuffer(first_chunk_.data, first_chunk_.size);
        if (rc != VEX_OK) return rc;
    }
    if (options_ == nullptr || options_->count == 0) return VEX_ERROR_INVALID_DATA;
    *options = *options_;
    return VEX_OK;
}

// The callers hold load_mutex_ and have checked that storage_ is not null. Running out of memory
// is the one failure that can follow some appends, so only that one empties the list here.
int Database::LoadZones(int32_t type, ZoneList& list) {
    fstorage_section* section = fstorage_find_section(storage_, kSectionRuleChunk);
    const void* data = section != nullptr ? fstorage_section_get_data(section) : nullptr;
    const size_t size = section != nullptr ? static_cast<size_t>(fstorage_section_get_size(section)) : 0;
    if (data == nullptr || size == 0) return VEX_ERROR_INVALID_DATA;
    lua_State* L = RunConfigChunk(data, size);
    if (L == nullptr) return VEX_ERROR_LUA;
    ZonesRead read{allocator_, type, &list.zones, VEX_ERROR_INVALID_DATA};
    int rc = ProtectedRead(L, ReadZones, &read, &read.rc);
    lua_close(L);
    if (rc == VEX_ERROR_NO_MEMORY) FreeZones(list);
    return rc;
}

int Database::ZoneCount(int32_t type, ZoneList& list, int32_t* count) {
    if (count == nullptr) return VEX_ERROR_INVALID_ARGUMENT;
    ScopedMutexLock lock(load_mutex_);
    if (!list.loaded) {
        // Storage is needed for the first load only; a list already loaded is answered from
        // memory.
        if (storage_ == nullptr) return VEX_ERROR_INVALID_DATA;
        int rc = LoadZones(type, list);
        // A failed count load stays unloaded: the next call tries again.
        if (rc != VEX_OK) {
            FreeZones(list);
            return rc;
        }
        list.loaded = true;
    }
    *count = static_cast<int32_t>(list.zones.size());
    return VEX_OK;
}

// Valid indexes run from 0 to the count less one. The returned zone text belongs to the list and
// is not a copy for the caller.
int Database::ZoneAt(int32_t type, ZoneList& list, uint32_t index, const char** zone, int32_t* weight) {
    if (zone == nullptr || weight == nullptr) return VEX_ERROR_INVALID_ARGUMENT;
    ScopedMutexLock lock(load_mutex_);
    if (!list.loaded) {
        // Set before the load, unlike in ZoneCount, so a load that fails here is not repeated by
        // later calls.
        list.loaded = true;
        if (storage_ == nullptr) return VEX_ERROR_INVALID_DATA;
        int rc = LoadZones(type, list);
        if (rc != VEX_OK) return rc;
    }
    if (index >= static_cast<uint64_t>(list.zones.size())) return VEX_ERROR_INVALID_ARGUMENT;
    *zone = list.zones[index].zone;
    *weight = list.zones[index].weight;
    return VEX_OK;
}

// The two lists are cached separately, so the first use of each runs the chunk once more in its
// own state.
int Database::GetDNSBLCount(int32_t* count) { return ZoneCount(kRblTypeRbl, dnsbl_, count); }
int Database::GetDNSBL(uint32_t index, const char** zone, int32_t* weight) {
    return ZoneAt(kRblTypeRbl, dnsbl_, index, zone, weight);
}
int Database::GetSURBLCount(int32_t* count) { return ZoneCount(kRblTypeSurbl, surbl_, count); }
int Database::GetSURBL(uint32_t index, const char** zone, int32_t* weight) {
    return ZoneAt(kRblTypeSurbl, surbl_, index, zone, weight);
}
