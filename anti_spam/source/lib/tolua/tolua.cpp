/*
 * Binds native classes, functions and variables to Lua. Registration declares type names, each
 * giving a plain and a const metatable in the registry, then fills these same tables with members
 * and links each class to its base. At run time an object is a userdata holding a Box with its
 * pointer and an optional collector, and a weak cache gives one userdata per address and type.
 * Argument checks compare metatables and the accepted names of a class. A scope records the
 * userdata created in it and empties them at its end, so a script that kept one gets an error, not
 * a stale pointer.
 */
#include "tolua/tolua.h"

#include "tolua/call.h"
#include "tolua/wrap.h"

#include <cstring>

namespace tolua {
namespace {

// Registry keys of the run time (addresses, so no script can name them).
char k_opened;
char k_super;  // metatable -> set of the type names its objects are accepted as
char k_scope;  // set of the userdata pushed in the current check scope; absent outside one
char k_cache;  // in each metatable: weak table light pointer -> userdata (shared by T and const T)

// Keys inside the class tables and module metatables. Because of the leading dot a script can
// reach them only with brackets, as in Rec['.get'].
const char kGet[] = ".get";
const char kSet[] = ".set";
const char kSelf[] = ".self";
const char kCollector[] = ".collector";

void push_registry_table(lua_State* L, const void* key) {
    lua_rawgetp(L, LUA_REGISTRYINDEX, key);
}

// A module's opening pushes hundreds of distinct names, each once: Lua's small cache of C-string
// addresses behind lua_pushstring only misses for them, so they are pushed with their length.
void push_name(lua_State* L, const char* name) {
    lua_pushlstring(L, name, std::strlen(name));
}

// Pushes "const <name>" and returns it.
const char* push_const_name(lua_State* L, const char* name) {
    char text[128] = "const ";
    const size_t length = std::strlen(name);
    // The prefix takes 6 characters and the closing zero one more, so 128 - 7 leaves room for
    // names of up to 121 bytes; Lua formats a longer one.
    if (length > sizeof text - 7) {
        return lua_pushfstring(L, "const %s", name);
    }
    std::memcpy(text + 6, name, length);
    // Returns a pointer to Lua's own copy, since text ends with this function. It stays valid
    // while the string is reachable, so callers leave it on their stack.
    return lua_pushlstring(L, text, length + 6);
}

// push_metatable for the opening's one-off names (the registry has no metatable: a raw read).
void push_declared(lua_State* L, const char* type) {
    push_name(L, type);
    if (lua_rawget(L, LUA_REGISTRYINDEX) != LUA_TTABLE) {
        lua_pop(L, 1);
        luaL_error(L, "tolua: type '%s' is not declared", type);
    }
}

// Walks the metatable chain of the value at index 1 looking for key 2, as methods first and then
// as a field getter.
int class_index(lua_State* L) {
    if (!lua_getmetatable(L, 1)) {
        return 0;
    }
    // Each round starts with one metatable on top. A class table has its base as metatable, so an
    // object of Derived is searched in Derived and then in Probe; a const metatable leads to its
    // plain class first.
    for (;;) {
        lua_pushvalue(L, 2);
        // The read is raw, so that a class table's own metatable does not start a second search
        // inside this one.
        lua_rawget(L, -2);
        if (!lua_isnil(L, -1)) {
            return 1;
        }
        lua_pop(L, 1);
        if (lua_type(L, 2) == LUA_TSTRING) {
            lua_pushstring(L, kGet);
            lua_rawget(L, -2);
            if (lua_istable(L, -1)) {
                lua_pushvalue(L, 2);
                lua_rawget(L, -2);
                if (lua_iscfunction(L, -1)) {
                    lua_pushvalue(L, 1);
                    lua_call(L, 1, 1);
                    return 1;
                }
                if (lua_istable(L, -1)) {
                    // An array field: a fresh proxy whose indexing reaches the accessors.
                    lua_createtable(L, 0, 1);
                    lua_pushstring(L, kSelf);
                    lua_pushvalue(L, 1);
                    lua_rawset(L, -3);
                    // The accessor table itself becomes the proxy's metatable, so p.arr[i] calls
                    // its __index with the proxy, whose .self leads back to the object.
                    lua_pushvalue(L, -2);
                    lua_setmetatable(L, -2);
                    return 1;
                }
                lua_pop(L, 1);
            }
            lua_pop(L, 1);
        }
        if (!lua_getmetatable(L, -1)) {
            return 0;
        }
        lua_remove(L, -2);
    }
}

int class_newindex(lua_State* L) {
    // A table arrives here when a class with a base gets a new member, as in Derived.x = 1. It is
    // stored in that class table and leaves the base alone.
    if (lua_type(L, 1) == LUA_TTABLE) {
        lua_settop(L, 3);
        lua_rawset(L, 1);
        return 0;
    }
    if (lua_getmetatable(L, 1)) {
        for (;;) {
            lua_pushstring(L, kSet);
            lua_rawget(L, -2);
            if (lua_istable(L, -1)) {
                lua_pushvalue(L, 2);
                lua_rawget(L, -2);
                if (lua_iscfunction(L, -1)) {
                    lua_pushvalue(L, 1);
                    lua_pushvalue(L, 3);
                    lua_call(L, 2, 0);
                    return 0;
                }
                lua_pop(L, 1);
            }
            lua_pop(L, 1);
            if (!lua_getmetatable(L, -1)) {
                break;
            }
            lua_remove(L, -2);
        }
    }
    // Reached when no class in the chain has a setter, which includes fields registered without
    // one. luaL_tolstring gives a readable name even to a key that is not a string.
    lua_pushfstring(L, "invalid assignment to field '%s' of '%s'", luaL_tolstring(L, 2, nullptr), type_name(L, 1));
    return lua_error(L);
}

// The box of a userdata made by this run time; null for anything else, such as another
// library's userdata or a light userdata that a script hands to a metamethod it found.
Box* our_box(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index)) {
        return nullptr;
    }
    // A metatable of this run time is itself a registry key with its type name as value. A string
    // here thus tells it from a foreign one, such as that of io.stdout.
    lua_rawget(L, LUA_REGISTRYINDEX);
    const bool ours = lua_type(L, -1) == LUA_TSTRING;
    lua_pop(L, 1);
    return ours ? static_cast<Box*>(lua_touserdata(L, index)) : nullptr;
}

// ud must be an absolute index, as values are pushed before it is compared. The entry goes only if
// it is still this userdata: the weak cache may have dropped it earlier and now hold a newer
// userdata for the same address.
void forget_cached(lua_State* L, int ud, void* ptr) {
    if (lua_getmetatable(L, ud)) {
        if (lua_rawgetp(L, -1, &k_cache) == LUA_TTABLE) {
            lua_rawgetp(L, -1, ptr);
            if (lua_rawequal(L, -1, ud)) {
                lua_pushnil(L);
                lua_rawsetp(L, -3, ptr);
            }
            lua_pop(L, 1);
        }
        lua_pop(L, 2);
    }
}

// Runs the collector of an object Lua owns, once.
void collect(lua_State* L, int ud, Box* box) {
    lua_CFunction collector = box->collector;
    // Cleared first, so a second call, or one made while the collector runs, finds nothing to do.
    // The pointer stays in the box because a collector may read it from there; callers clear it
    // afterwards.
    box->collector = nullptr;
    lua_pushcfunction(L, collector);
    lua_pushvalue(L, ud);
    lua_call(L, 1, 0);
}

// Also reachable by scripts through the metatable: a call by hand frees the object once and
// leaves a userdata that reports "invalid 'self'".
int class_gc(lua_State* L) {
    Box* box = our_box(L, 1);
    if (box != nullptr && box->ptr != nullptr && box->collector != nullptr) {
        void* ptr = box->ptr;
        collect(L, 1, box);
        forget_cached(L, 1, ptr);
        box->ptr = nullptr;
    }
    return 0;
}

// Runs for names missing from a module: such a name may be a variable, whose getter is called
// without arguments. The accessor table sits in the module's metatable, not in the module.
int module_index(lua_State* L) {
    if (!lua_getmetatable(L, 1)) {
        return 0;
    }
    lua_pushstring(L, kGet);
    lua_rawget(L, -2);
    if (lua_istable(L, -1)) {
        lua_pushvalue(L, 2);
        lua_rawget(L, -2);
        if (lua_iscfunction(L, -1)) {
            lua_call(L, 0, 1);
            return 1;
        }
    }
    return 0;
}

// A name with a setter goes to native code, any other becomes an ordinary entry. That set is raw,
// as a plain one would call this function again.
int module_newindex(lua_State* L) {
    if (lua_getmetatable(L, 1)) {
        lua_pushstring(L, kSet);
        lua_rawget(L, -2);
        if (lua_istable(L, -1)) {
            lua_pushvalue(L, 2);
            lua_rawget(L, -2);
            if (lua_iscfunction(L, -1)) {
                lua_pushvalue(L, 3);
                lua_call(L, 1, 0);
                return 0;
            }
        }
    }
    lua_settop(L, 3);
    lua_rawset(L, 1);
    return 0;
}

int lua_takeownership(lua_State* L) {
    lua_pushboolean(L, take_ownership(L, 1));
    return 1;
}

// Pushes the metatable of a declared type; raises for an unknown name.
void push_metatable(lua_State* L, const char* type) {
    if (lua_getfield(L, LUA_REGISTRYINDEX, type) != LUA_TTABLE) {
        lua_pop(L, 1);
        luaL_error(L, "tolua: type '%s' is not declared", type);
    }
}

void new_metatable(lua_State* L, const char* name) {
    if (lua_getfield(L, LUA_REGISTRYINDEX, name) == LUA_TTABLE) {
        lua_pop(L, 1);
        return;
    }
    lua_pop(L, 1);
    lua_createtable(L, 0, 6);
    lua_pushcfunction(L, class_index);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, class_newindex);
    lua_setfield(L, -2, "__newindex");
    lua_pushcfunction(L, class_gc);
    lua_setfield(L, -2, "__gc");
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, name);
    // The reverse entry, from metatable to name, is how our_box, is_class_table and type_name
    // recognise the tables made here.
    lua_pushstring(L, name);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

// Pushes the accessor table `which` of the table at the top, creating it when absent.
void push_accessors(lua_State* L, const char* which) {
    // The read is raw because an ordinary one on a class with a base would find the base's table,
    // and a field of Derived would then land in Probe.
    lua_pushstring(L, which);
    lua_rawget(L, -2);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushstring(L, which);
        lua_pushvalue(L, -2);
        lua_rawset(L, -4);
    }
}

bool is_class_table(lua_State* L, int index) {
    lua_pushvalue(L, index);
    lua_rawget(L, LUA_REGISTRYINDEX);
    const bool result = lua_type(L, -1) == LUA_TSTRING;
    lua_pop(L, 1);
    return result;
}

// Adds the accepted names of metatable `from` to the set at index `set`.
void inherit_super(lua_State* L, int set, int from) {
    push_registry_table(L, &k_super);
    lua_pushvalue(L, from);
    lua_rawget(L, -2);
    // A base that was declared but not yet built has no set here, so bases have to be registered
    // before the classes that inherit from them.
    if (lua_istable(L, -1)) {
        lua_pushnil(L);
        while (lua_next(L, -2) != 0) {
            lua_pop(L, 1);
            lua_pushvalue(L, -1);
            lua_pushboolean(L, 1);
            lua_rawset(L, set);
        }
    }
    lua_pop(L, 2);
}

void set_flag(lua_State* L, int set, const char* name) {
    lua_pushstring(L, name);
    lua_pushboolean(L, 1);
    lua_rawset(L, set);
}

// The set holds the userdata strongly, so it stays alive until end_scope has emptied it, even if
// the script drops it. Outside a scope nothing is recorded.
void record_in_scope(lua_State* L, int ud) {
    ud = lua_absindex(L, ud);
    if (push_registry_table(L, &k_scope), lua_istable(L, -1)) {
        lua_pushvalue(L, ud);
        lua_pushboolean(L, 1);
        lua_rawset(L, -3);
    }
    lua_pop(L, 1);
}

// A new userdata gets its collector before anything else can fail, so from then on Lua owns what
// it holds; `boxed` (when given) tells the caller that this point was reached.
void push_object(lua_State* L, void* ptr, const char* type, bool record, lua_CFunction collector = nullptr,
                 bool* boxed = nullptr) {
    if (ptr == nullptr) {
        lua_pushnil(L);
        return;
    }
    push_metatable(L, type);          // mt
    lua_rawgetp(L, -1, &k_cache);     // mt cache
    // A hit gives one userdata per address, so scripts can compare objects by identity. It is not
    // recorded in the scope again: an object first pushed outside a scope stays valid after it.
    // The collector argument is not applied here either.
    if (lua_rawgetp(L, -1, ptr) == LUA_TUSERDATA) {  // mt cache ud
        if (lua_getmetatable(L, -1)) {
            lua_pop(L, 1);
            // Both variants share the cache, so a const view may be found where the plain type is
            // asked for; the userdata then takes the requested metatable. A plain one asked for as
            // const stays as it is.
            if (!is_usertype(L, -1, type)) {
                lua_pushvalue(L, -3);
                lua_setmetatable(L, -2);
            }
        }
        lua_replace(L, -3);
        lua_pop(L, 1);
        return;
    }
    lua_pop(L, 1);
    auto* box = static_cast<Box*>(lua_newuserdata(L, sizeof(Box)));
    // The box is complete before the metatable is set, because from then on __gc may read it.
    box->ptr = ptr;
    box->collector = collector;
    lua_pushvalue(L, -3);
    lua_setmetatable(L, -2);
    if (boxed != nullptr) {
        *boxed = true;
    }
    lua_pushvalue(L, -1);
    lua_rawsetp(L, -3, ptr);
    lua_replace(L, -3);
    lua_pop(L, 1);
    if (record) {
        record_in_scope(L, -1);
    }
}

}  // namespace

void open(lua_State* L) {
    // A second opening does nothing. The flag is set as the last step, so an opening cut short by
    // an error is done again.
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, &k_opened) != LUA_TNIL) {
        lua_pop(L, 1);
        return;
    }
    lua_pop(L, 1);
    lua_newtable(L);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &k_super);
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, lua_takeownership);
    lua_setfield(L, -2, "takeownership");
    lua_setglobal(L, "tolua");
    lua_pushboolean(L, 1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &k_opened);
}

void usertype(lua_State* L, const char* name) {
    // Both variants are made together, and scripts cannot reach the registry to change them.
    push_name(L, name);
    if (lua_rawget(L, LUA_REGISTRYINDEX) == LUA_TTABLE) {
        lua_pop(L, 1);
        return;
    }
    lua_pop(L, 1);
    const char* const_name = push_const_name(L, name);
    new_metatable(L, name);
    new_metatable(L, const_name);
    push_metatable(L, name);
    if (lua_rawgetp(L, -1, &k_cache) != LUA_TTABLE) {
        lua_pop(L, 1);
        lua_newtable(L);
        // Weak values let Lua collect a userdata that nothing but the cache still refers to.
        lua_createtable(L, 0, 1);
        lua_pushliteral(L, "v");
        lua_setfield(L, -2, "__mode");
        lua_setmetatable(L, -2);
        lua_pushvalue(L, -1);
        lua_rawsetp(L, -3, &k_cache);
        push_metatable(L, const_name);
        lua_pushvalue(L, -2);
        lua_rawsetp(L, -2, &k_cache);
        lua_pop(L, 1);
    }
    lua_pop(L, 3);
}

// Leaves the stack as it was. With a name, the parent table must be on top, and a table already
// there is reused; a null name stands for the globals. An existing metatable is kept even when
// vars is set.
void module(lua_State* L, const char* name, bool vars) {
    if (name != nullptr) {
        push_name(L, name);
        lua_rawget(L, -2);
        if (!lua_istable(L, -1)) {
            lua_pop(L, 1);
            lua_newtable(L);
            push_name(L, name);
            lua_pushvalue(L, -2);
            lua_rawset(L, -4);
        }
    } else {
        lua_pushglobaltable(L);
    }
    if (vars && !lua_getmetatable(L, -1)) {
        lua_createtable(L, 0, 2);
        lua_pushcfunction(L, module_index);
        lua_setfield(L, -2, "__index");
        lua_pushcfunction(L, module_newindex);
        lua_setfield(L, -2, "__newindex");
        lua_setmetatable(L, -2);
    } else if (vars) {
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
}

// The table pushed here is the target of the registrations that follow; endmodule pops it and
// brings the parent back to the top.
void beginmodule(lua_State* L, const char* name) {
    if (name == nullptr) {
        lua_pushglobaltable(L);
        return;
    }
    push_name(L, name);
    lua_rawget(L, -2);
}

void endmodule(lua_State* L) {
    lua_pop(L, 1);
}

void cclass(lua_State* L, const char* lname, const char* name, const char* base, lua_CFunction collector) {
    const int module_table = lua_gettop(L);
    usertype(L, name);
    const char* const_name = push_const_name(L, name);
    push_declared(L, name);
    const int mt = lua_gettop(L);
    push_declared(L, const_name);
    const int cmt = lua_gettop(L);
    push_registry_table(L, &k_super);
    const int super = lua_gettop(L);
    // The accepted names live in the registry, out of the scripts' reach: built once per state.
    lua_pushvalue(L, mt);
    const bool known = lua_rawget(L, super) == LUA_TTABLE;
    lua_pop(L, 1);
    if (known) {
        // Two placeholders keep tset and cset at the same positions when the sets already exist.
        lua_pushnil(L);
        lua_pushnil(L);
    } else {
        lua_newtable(L);
        lua_newtable(L);
    }
    const int tset = lua_gettop(L) - 1;
    const int cset = lua_gettop(L);
    if (!known) {
        // A plain object is accepted where const is expected; the const set gets no plain name, so
        // the reverse is refused.
        set_flag(L, tset, const_name);
    }
    if (base != nullptr && *base != '\0') {
        const char* const_base = push_const_name(L, base);
        push_declared(L, base);
        const int bmt = lua_gettop(L);
        push_declared(L, const_base);
        const int cbmt = lua_gettop(L);
        if (!known) {
            // For Derived on Probe the plain set becomes const Derived, Probe and const Probe, and
            // the const set just const Probe. A const Derived therefore does not pass as a Probe.
            set_flag(L, tset, base);
            set_flag(L, tset, const_base);
            set_flag(L, cset, const_base);
            inherit_super(L, tset, bmt);
            inherit_super(L, cset, cbmt);
        }
        // The base becomes the metatable of the class table; class_index, class_newindex and
        // take_ownership climb along this link.
        lua_pushvalue(L, bmt);
        lua_setmetatable(L, mt);
    }
    if (!known) {
        lua_pushvalue(L, mt);
        lua_pushvalue(L, tset);
        lua_rawset(L, super);
        lua_pushvalue(L, cmt);
        lua_pushvalue(L, cset);
        lua_rawset(L, super);
    }
    // The const metatable gets no members here and leads to the plain class, where they are found.
    lua_pushvalue(L, mt);
    lua_setmetatable(L, cmt);

    lua_pushstring(L, kCollector);
    if (collector != nullptr) {
        lua_pushcfunction(L, collector);
    } else {
        // Nil lets the search in take_ownership go on to the base.
        lua_pushnil(L);
    }
    lua_rawset(L, mt);

    // Scripts get the metatable itself as the class table, so a method they add to it is found on
    // existing objects too.
    push_name(L, lname);
    lua_pushvalue(L, mt);
    lua_rawset(L, module_table);
    lua_settop(L, module_table);
}

void function(lua_State* L, const char* name, lua_CFunction fn) {
    push_name(L, name);
    lua_pushcfunction(L, fn);
    lua_rawset(L, -3);
}

void constant(lua_State* L, const char* name, double value) {
    push_name(L, name);
    lua_pushnumber(L, value);
    lua_rawset(L, -3);
}

void variable(lua_State* L, const char* name, lua_CFunction get, lua_CFunction set) {
    // In a class the accessors belong to the class table, in a module to its metatable, so module
    // must have been called with vars before. Either branch pushes one value, which the last pop
    // removes with the accessor table.
    const bool in_class = is_class_table(L, -1);
    if (!in_class) {
        if (!lua_getmetatable(L, -1)) {
            luaL_error(L, "tolua: module without variables for '%s'", name);
        }
    } else {
        lua_pushvalue(L, -1);
    }
    push_accessors(L, kGet);
    push_name(L, name);
    lua_pushcfunction(L, get);
    lua_rawset(L, -3);
    lua_pop(L, 1);
    push_accessors(L, kSet);
    push_name(L, name);
    if (set != nullptr) {
        lua_pushcfunction(L, set);
    } else {
        lua_pushnil(L);
    }
    lua_rawset(L, -3);
    lua_pop(L, 2);
}

void array(lua_State* L, const char* name, lua_CFunction get, lua_CFunction set) {
    push_accessors(L, kGet);
    push_name(L, name);
    // This table later serves as the metatable of the proxy that class_index builds. No .set entry
    // is made, so the elements may be assignable but not the field as a whole.
    lua_createtable(L, 0, 2);
    lua_pushcfunction(L, get);
    lua_setfield(L, -2, "__index");
    if (set != nullptr) {
        lua_pushcfunction(L, set);
        lua_setfield(L, -2, "__newindex");
    }
    lua_rawset(L, -3);
    lua_pop(L, 1);
}

void run_embedded(lua_State* L, const char* code, size_t size) {
    // Mode "t" accepts source text only. A failed load and a failed run each leave one error
    // value, which is dropped; the caller is not told.
    if (luaL_loadbufferx(L, code, size, "tolua: embedded Lua code", "t") != LUA_OK ||
        CallLua(L, 0, 0) != LUA_OK) {
        lua_pop(L, 1);
    }
}

void run_embedded_cached(lua_State* L, const char* code, size_t size) {
    // The address of code is the key, so the buffer has to keep its address and content for as
    // long as the state lives. A chunk that fails to load is not stored and is compiled again next
    // time.
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, code) != LUA_TFUNCTION) {
        lua_pop(L, 1);
        if (luaL_loadbufferx(L, code, size, "tolua: embedded Lua code", "t") != LUA_OK) {
            lua_pop(L, 1);
            return;
        }
        lua_pushvalue(L, -1);
        lua_rawsetp(L, LUA_REGISTRYINDEX, code);
    }
    if (CallLua(L, 0, 0) != LUA_OK) {
        lua_pop(L, 1);
    }
}

bool is_usertype(lua_State* L, int index, const char* type) {
    if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index)) {
        return false;
    }
    lua_getfield(L, LUA_REGISTRYINDEX, type);
    if (lua_rawequal(L, -1, -2)) {
        lua_pop(L, 2);
        return true;
    }
    lua_pop(L, 1);
    // The common case of a plain object where its const variant is expected, without the set.
    if (std::strncmp(type, "const ", 6) == 0) {
        lua_getfield(L, LUA_REGISTRYINDEX, type + 6);
        if (lua_rawequal(L, -1, -2)) {
            lua_pop(L, 2);
            return true;
        }
        lua_pop(L, 1);
    }
    // The set built by cclass already holds the inherited names, so one lookup decides without
    // climbing: Derived passes as Probe, const Probe does not.
    push_registry_table(L, &k_super);
    lua_insert(L, -2);
    lua_rawget(L, -2);
    bool accepted = false;
    if (lua_istable(L, -1)) {
        lua_getfield(L, -1, type);
        accepted = lua_toboolean(L, -1) != 0;
        lua_pop(L, 1);
    }
    lua_pop(L, 2);
    return accepted;
}

bool check_usertype(lua_State* L, int index, const char* type, bool def, Err* err) {
    // Nil passes as an object and is unboxed to null later. An absent argument is not nil to Lua
    // and passes only with a default. err is written just on refusal.
    if ((def && lua_gettop(L) < index) || lua_isnil(L, index) || is_usertype(L, index, type)) {
        return true;
    }
    *err = Err{index, type};
    return false;
}

namespace {

// An absent argument with a default passes; nil passes where the kind allows it.
bool check_kind(lua_State* L, int index, bool def, bool nil_passes, int (*matches)(lua_State*, int),
                const char* kind, Err* err) {
    if ((def && lua_gettop(L) < index) || (nil_passes && lua_isnil(L, index)) || matches(L, index)) {
        return true;
    }
    *err = Err{index, kind};
    return false;
}

}  // namespace

bool check_number(lua_State* L, int index, bool def, Err* err) {
    // lua_isnumber also takes numeric strings, so '12' passes, but an explicit nil is refused even
    // where a default exists.
    return check_kind(L, index, def, false, lua_isnumber, "number", err);
}

bool check_string(lua_State* L, int index, bool def, Err* err) {
    // Numbers pass too, since lua_isstring accepts what converts to a string.
    return check_kind(L, index, def, true, lua_isstring, "string", err);
}

bool check_boolean(lua_State* L, int index, bool def, Err* err) {
    const auto is_boolean = [](lua_State* S, int i) -> int { return lua_isboolean(S, i); };
    return check_kind(L, index, def, true, is_boolean, "boolean", err);
}

bool check_userdata(lua_State* L, int index, bool def, Err* err) {
    return check_kind(L, index, def, true, lua_isuserdata, "userdata", err);
}

bool check_noobj(lua_State* L, int index, Err* err) {
    // An explicit nil past the last parameter counts as an argument and is refused.
    if (lua_gettop(L) < index) {
        return true;
    }
    *err = Err{index, "[no object]"};
    return false;
}

void* to_object(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TUSERDATA) {
        return nullptr;
    }
    // The block of a full userdata is read as a Box, so the type has to be checked first. Null
    // means that the object was ended or freed.
    auto* box = static_cast<Box*>(lua_touserdata(L, index));
    return box->ptr;
}

void* proxy_self(lua_State* L, int index, const char* type) {
    if (!lua_istable(L, index)) {
        return nullptr;
    }
    lua_pushstring(L, kSelf);
    // The key just pushed moved a relative index by one.
    lua_rawget(L, index < 0 ? index - 1 : index);
    void* self = is_usertype(L, -1, type) ? to_object(L, -1) : nullptr;
    lua_pop(L, 1);
    return self;
}

void push_usertype(lua_State* L, void* ptr, const char* type) {
    push_object(L, ptr, type, true);
}

void push_owned(lua_State* L, void* ptr, const char* type, lua_CFunction collector, bool scoped) {
    // The collector is set after the push, so a cached userdata gets it as well. If the push
    // raises, this call has not handed ptr over.
    push_object(L, ptr, type, scoped);
    if (ptr != nullptr) {
        static_cast<Box*>(lua_touserdata(L, -1))->collector = collector;
    }
}

namespace {

struct NewObject {
    void* ptr;
    const char* type;
    lua_CFunction collector;
    bool scoped;
    bool boxed;
};

int push_new_step(lua_State* L) {
    auto* object = static_cast<NewObject*>(lua_touserdata(L, 1));
    push_object(L, object->ptr, object->type, object->scoped, object->collector, &object->boxed);
    // A cached userdata of the same address takes the object over.
    if (auto* box = static_cast<Box*>(lua_touserdata(L, -1))) {
        box->collector = object->collector;
    }
    return 1;
}

}  // namespace

bool push_new(lua_State* L, void* ptr, const char* type, lua_CFunction collector, void (*destroy)(lua_State*, void*),
              bool scoped) {
    // Either way the caller gives up ptr. On success the userdata is on the stack; on failure the
    // stack is back at its old height and the object is destroyed here or later by __gc.
    NewObject object{ptr, type, collector, scoped, false};
    // Neither push allocates: a C function has room for them.
    lua_pushcfunction(L, &push_new_step);
    lua_pushlightuserdata(L, &object);
    if (CallLua(L, 1, 1) == LUA_OK) {
        return true;
    }
    lua_pop(L, 1);
    // Once boxed, the object is freed through the userdata's __gc, and calling destroy as well
    // would free it twice.
    if (!object.boxed) {
        destroy(L, ptr);
    }
    return false;
}

bool take_ownership(lua_State* L, int index) {
    index = lua_absindex(L, index);
    Box* box = our_box(L, index);
    if (box == nullptr || box->ptr == nullptr) {
        return false;
    }
    // A field view lives inside its object: freeing it alone would corrupt the heap.
    const bool field_view = lua_getuservalue(L, index) != LUA_TNIL;
    lua_pop(L, 1);
    if (field_view || !lua_getmetatable(L, index)) {
        return false;
    }
    // The collector may sit on a base class's metatable.
    for (;;) {
        lua_pushstring(L, kCollector);
        lua_rawget(L, -2);
        // For a Derived without its own collector the entry on Probe is found here. A value that
        // is not a C function is passed over like a missing one.
        if (lua_iscfunction(L, -1)) {
            break;
        }
        lua_pop(L, 1);
        if (!lua_getmetatable(L, -1)) {
            lua_pop(L, 1);
            return false;
        }
        lua_remove(L, -2);
    }
    box->collector = lua_tocfunction(L, -1);
    lua_pop(L, 2);
    return true;
}

// Goes straight to the state's allocator: failure gives null instead of raising, and the garbage
// collector does not know the block, so it has to go back through free_block with the same size.
void* alloc_block(lua_State* L, size_t size) {
    void* ud = nullptr;
    lua_Alloc allocf = lua_getallocf(L, &ud);
    return allocf(ud, nullptr, 0, size);
}

void free_block(lua_State* L, void* block, size_t size) {
    void* ud = nullptr;
    lua_Alloc allocf = lua_getallocf(L, &ud);
    allocf(ud, block, size, 0);
}

void begin_scope(lua_State* L) {
    // Scopes do not nest: the new set replaces the current one, and userdata recorded in the old
    // set are no longer ended.
    lua_newtable(L);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &k_scope);
}

void end_scope(lua_State* L) {
    push_registry_table(L, &k_scope);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
        lua_pop(L, 1);  // scope ud
        auto* box = static_cast<Box*>(lua_touserdata(L, -1));
        if (box != nullptr && box->ptr != nullptr) {
            // Done while the pointer is still there, since the address is the cache key. The next
            // object at that address then gets a userdata of its own.
            forget_cached(L, lua_gettop(L), box->ptr);
            // An owned copy that points into the check goes with it.
            if (box->collector != nullptr) {
                collect(L, lua_gettop(L), box);
            }
            // The script may still hold this userdata; the null pointer turns later uses into an
            // invalid self error.
            box->ptr = nullptr;
        }
    }
    lua_pop(L, 1);
    lua_pushnil(L);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &k_scope);
}

void end_view(lua_State* L, void* ptr, const char* type) {
    if (ptr == nullptr) {
        return;
    }
    const int top = lua_gettop(L);
    push_metatable(L, type);
    if (lua_rawgetp(L, -1, &k_cache) == LUA_TTABLE && lua_rawgetp(L, -1, ptr) == LUA_TUSERDATA) {
        auto* box = static_cast<Box*>(lua_touserdata(L, -1));
        // An object owned by Lua stays valid; just a plain view of this address is cut off.
        if (box->ptr == ptr && box->collector == nullptr) {
            forget_cached(L, lua_gettop(L), ptr);
            box->ptr = nullptr;
        }
    }
    lua_settop(L, top);
}

int begin_scope_protected(lua_State* L) {
    // Making the table may raise for lack of memory; the protected call turns that into a status
    // for the native caller.
    const int status = protected_run(L, [](lua_State* state) {
        begin_scope(state);
        return 0;
    }, nullptr);
    if (status != LUA_OK) {
        lua_pop(L, 1);
    }
    return status;
}

int end_scope_protected(lua_State* L) {
    // Collectors run inside this call, so an error from one of them comes back as the status.
    const int status = protected_run(L, [](lua_State* state) {
        end_scope(state);
        return 0;
    }, nullptr);
    if (status != LUA_OK) {
        lua_pop(L, 1);
    }
    return status;
}

const char* type_name(lua_State* L, int index) {
    // For a class table one string stays on the stack, while the other cases leave the height
    // unchanged. Callers that pass an absent argument's index have to ask before they push values
    // of their own.
    const int type = lua_type(L, index);
    if (type == LUA_TNONE) {
        return "[no object]";
    }
    if (type == LUA_TUSERDATA) {
        if (!lua_getmetatable(L, index)) {
            return "userdata";
        }
        lua_rawget(L, LUA_REGISTRYINDEX);
        const char* name = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "userdata";
        lua_pop(L, 1);  // the registry keeps the name alive
        return name;
    }
    if (type == LUA_TTABLE) {
        lua_pushvalue(L, index);
        lua_rawget(L, LUA_REGISTRYINDEX);
        if (lua_type(L, -1) == LUA_TSTRING) {
            lua_pushfstring(L, "class %s", lua_tostring(L, -1));
            lua_replace(L, -2);
            // Kept on the stack: the caller raises right after.
            return lua_tostring(L, -1);
        }
        lua_pop(L, 1);
        return "table";
    }
    return lua_typename(L, type);
}

// A leading # and the letter after it are cut off. With err, #f adds the argument position and
// another letter speaks of a value; without err, just the rest of the text is raised.
void raise(lua_State* L, const char* message, const Err* err) {
    if (message[0] == '#' && message[1] != '\0' && err != nullptr) {
        const char* text = message + 2;
        const char* found = type_name(L, err->index);
        if (message[1] == 'f') {
            lua_pushfstring(L, "%s\n     argument #%d is '%s'; '%s' expected.\n", text, err->index, found, err->type);
        } else {
            lua_pushfstring(L, "%s\n     value is '%s'; '%s' expected.\n", text, found, err->type);
        }
    } else if (message[0] == '#' && message[1] != '\0') {
        lua_pushstring(L, message + 2);
    } else {
        lua_pushstring(L, message);
    }
    lua_error(L);
    __builtin_unreachable();
}

void raise_function_error(lua_State* L, const char* name, const Err& err) {
    // Named before anything is pushed, so an absent argument stays absent.
    const char* found = type_name(L, err.index);
    lua_pushfstring(L, "error in function '%s'.\n     argument #%d is '%s'; '%s' expected.\n", name, err.index, found,
                    err.type);
    lua_error(L);
    __builtin_unreachable();
}

// The case of a self that passed the type check but unboxes to null, being nil or an ended object.
void raise_invalid_self(lua_State* L, const char* name) {
    lua_pushfstring(L, "invalid 'self' in function '%s'", name);
    lua_error(L);
    __builtin_unreachable();
}

void raise_invalid_field_self(lua_State* L, const char* kind, const char* name) {
    lua_pushfstring(L, "invalid 'self' in accessing %s '%s'", kind, name);
    lua_error(L);
    __builtin_unreachable();
}

void raise_timeout(lua_State* L) {
    lua_pushliteral(L, "timeout");
    lua_error(L);
    __builtin_unreachable();
}

// fn finds ud as a light userdata at index 1, and its results are dropped. On failure the error
// value stays on the stack for the caller to pop.
int protected_run(lua_State* L, lua_CFunction fn, void* ud) {
    lua_pushcfunction(L, fn);
    lua_pushlightuserdata(L, ud);
    return CallLua(L, 1, 0);
}

}  // namespace tolua
