#pragma once

// The binding run time of the engine's Lua modules: user types with const variants and bases,
// the pointer cache, class and module tables, variables and array proxies, collectors and the
// argument tests with their error texts.
//
// Lua is built as C here, so its errors are longjmps. Every function of this header that takes
// a lua_State may raise a Lua error (out of memory at least) and must run inside a protected
// call, from a frame that holds no C++ object with a destructor. The member wrappers of
// tolua/wrap.h keep to that: they test, convert and call with plain values only, and raise their
// errors from their outermost frame.

#include <lua.hpp>

namespace tolua {

// Thrown by an engine operation to end the running script with the Lua error "timeout". The
// wrapper that called the operation raises it once the operation's frames are gone.
struct Timeout {};

// The payload of every object userdata: the native pointer, null once the object is gone, and
// for an object Lua owns the collector that frees it. Ownership belongs to the userdata, not to
// the address: a field view can share its object's address.
struct Box {
    void* ptr;
    lua_CFunction collector;
};

// What an argument test found wrong: the stack index and the type that was expected there.
struct Err {
    int index = 0;
    const char* type = nullptr;
};

// Sets up the run time in L once; later calls find it done. Publishes the table "tolua".
void open(lua_State* L);

// Declares a type name and its "const" variant.
void usertype(lua_State* L, const char* name);

// Opens a sub-table of the current module (the global table when name is null), creating it when
// absent. With vars the table reads and writes its variables through their accessors.
void module(lua_State* L, const char* name, bool vars);
// Pushes the named sub-table of the current module (the global table when name is null).
void beginmodule(lua_State* L, const char* name);
void endmodule(lua_State* L);

// Puts the class of type `name` under `lname` in the current module, with its base (or null) and
// the collector that frees objects Lua owns (or null). Enter it with beginmodule(L, lname).
void cclass(lua_State* L, const char* lname, const char* name, const char* base, lua_CFunction collector);

// Entries of the current module or class.
void function(lua_State* L, const char* name, lua_CFunction fn);
void constant(lua_State* L, const char* name, double value);
// A variable read and written through accessors; a null setter leaves it read-only.
void variable(lua_State* L, const char* name, lua_CFunction get, lua_CFunction set);
// An array field: reading it gives a proxy whose ".self" is the object and whose indexing calls
// the accessors with (proxy, index[, value]).
void array(lua_State* L, const char* name, lua_CFunction get, lua_CFunction set);

// Loads and runs an embedded chunk under the name "tolua: embedded Lua code"; a chunk that does
// not load or fails is dropped.
void run_embedded(lua_State* L, const char* code, size_t size);
// The same for a chunk run at every opening: compiled once per state, kept in the registry under
// the address of `code`, and run again each time.
void run_embedded_cached(lua_State* L, const char* code, size_t size);

// Argument tests. `def` means the argument has a default, so it may be absent.
bool is_usertype(lua_State* L, int index, const char* type);
bool check_usertype(lua_State* L, int index, const char* type, bool def, Err* err);
bool check_number(lua_State* L, int index, bool def, Err* err);
bool check_string(lua_State* L, int index, bool def, Err* err);
bool check_boolean(lua_State* L, int index, bool def, Err* err);
bool check_userdata(lua_State* L, int index, bool def, Err* err);
bool check_noobj(lua_State* L, int index, Err* err);

// The native pointer of an object argument; null for nil, a non-object or a finished view.
void* to_object(lua_State* L, int index);
// The object behind an array proxy's ".self", when it is of the type (a script can make a proxy
// of its own); null otherwise.
void* proxy_self(lua_State* L, int index, const char* type);

// Pushes a native object as its type, or nil for null. The same pointer gives the same userdata
// while that lives. Inside a check scope the object is a view of the check (see begin_scope).
void push_usertype(lua_State* L, void* ptr, const char* type);
// As push_usertype, then Lua owns the object and frees it with `collector`. With scoped, the
// object holds pointers into the current check and is freed when the scope ends.
void push_owned(lua_State* L, void* ptr, const char* type, lua_CFunction collector, bool scoped);
// As push_owned for an object just made, under protection: false when Lua's allocator refused,
// and then the object is freed (at once with `destroy`, or by the collector if it was boxed).
bool push_new(lua_State* L, void* ptr, const char* type, lua_CFunction collector, void (*destroy)(lua_State*, void*),
              bool scoped);
// Hands the object at index to Lua, freed by its class collector; false when it has none or
// the object is a view of a field of another object.
bool take_ownership(lua_State* L, int index);
// Lua's allocator, on which owned copies are made.
void* alloc_block(lua_State* L, size_t size);
void free_block(lua_State* L, void* block, size_t size);

// Check scope: views pushed between begin and end become invalid at the end, so a script that
// kept one in a global gets "invalid 'self'" instead of reaching freed memory, and the pointer
// cache forgets them, so a new native object at the same address gets its own userdata.
void begin_scope(lua_State* L);
void end_scope(lua_State* L);
// Ends the view of one native object before its scope ends, for an object that goes earlier
// (an answer that lives for one handler call): a script that kept it gets "invalid 'self'", and
// a new object at the same address gets its own userdata. Objects Lua owns are left alone.
void end_view(lua_State* L, void* ptr, const char* type);
// The same from C++ code outside any Lua call: protected, giving the Lua status (an error
// message is popped).
int begin_scope_protected(lua_State* L);
int end_scope_protected(lua_State* L);

// The type name shown in error texts: the user type name, a Lua type name, "[no object]".
const char* type_name(lua_State* L, int index);

// Raise the standard errors. `message` keeps its "#f"/"#v" marker; the second line names the
// argument or value that failed. These never return.
[[noreturn]] void raise(lua_State* L, const char* message, const Err* err);
[[noreturn]] void raise_function_error(lua_State* L, const char* name, const Err& err);
[[noreturn]] void raise_invalid_self(lua_State* L, const char* name);
[[noreturn]] void raise_timeout(lua_State* L);

// Runs fn(L) with `ud` as a light userdata argument in protected mode; returns the Lua status
// and leaves an error message on the stack when not LUA_OK.
int protected_run(lua_State* L, lua_CFunction fn, void* ud);

}  // namespace tolua
