#pragma once

// The wrapper convention of the engine's Lua modules, written once: a member, a free function, a
// field or an array field becomes a lua_CFunction from its C++ signature.
//
//   VEX_TOLUA_TYPE(VEXIPAddress, "VEXIPAddress")        // at global scope, once per bound type
//   tolua::function(L, "GetRate", tolua::method<&InterpreterAPI::GetRate, "GetRate">::fn);
//   tolua::function(L, "is_equal", tolua::overload<v4form, v6form>::fn);
//
// Parameter kinds come from the C++ types: arithmetic types are Lua numbers, bool a boolean,
// const char* a string (nil gives null), T* / const T* of a bound type an object (nil gives null,
// const T* accepts both variants), void* a userdata, and a pointer to an arithmetic type or bool
// an in/out value whose final value is pushed after the result. A const char* result with a
// size_t* parameter is a byte string of that length. A bound type returned by value is copied
// onto Lua's allocator and owned by Lua. Trailing parameters may take defaults (auto... Defs).
//
// The wrapper tests every argument before it converts or calls anything, calls the operation
// with plain values only, catches every C++ exception, and raises its Lua errors from its own
// outermost frame, where no C++ object is alive.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "tolua/tolua.h"

namespace tolua {

// A string literal as a template argument.
template <size_t N>
struct Name {
    char value[N];
    constexpr Name(const char (&text)[N]) {
        for (size_t i = 0; i < N; ++i) {
            value[i] = text[i];
        }
    }
};

// Specialised by VEX_TOLUA_TYPE for each bound type.
template <class T>
struct TypeOf;

template <class T>
concept Bound = requires {
    TypeOf<std::remove_cv_t<T>>::name;
};

// Numbers reach C++ truncated toward zero; out-of-range values wrap instead of being undefined.
template <class T>
T to_num(double value) {
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(value);
    } else {
        if (std::isnan(value)) {
            return T{};
        }
        if constexpr (std::is_unsigned_v<T> && sizeof(T) < 8) {
            // Truncated to 64 bits first, then the low bits kept.
            return static_cast<T>(to_num<uint64_t>(value));
        }
        if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8) {
            constexpr double two63 = 9223372036854775808.0;
            if (value >= two63) {
                if (value >= 2 * two63) {
                    return UINT64_MAX;
                }
                return static_cast<uint64_t>(static_cast<int64_t>(value - two63)) | (uint64_t{1} << 63);
            }
        }
        if (value >= 9223372036854775807.0) {
            return static_cast<T>(INT64_MAX);
        }
        if (value <= -9223372036854775808.0) {
            return static_cast<T>(INT64_MIN);
        }
        return static_cast<T>(static_cast<int64_t>(value));
    }
}

template <class T>
concept Number = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

// ---- arguments ---------------------------------------------------------------------------

template <class P>
struct Arg;

template <Number P>
struct Arg<P> {
    using Local = P;
    static constexpr bool out = false;
    static bool check(lua_State* L, int i, bool def, Err* err) { return check_number(L, i, def, err); }
    static Local get(lua_State* L, int i) { return to_num<P>(lua_tonumber(L, i)); }
    static P pass(Local& v) { return v; }
};

template <>
struct Arg<bool> {
    using Local = bool;
    static constexpr bool out = false;
    static bool check(lua_State* L, int i, bool def, Err* err) { return check_boolean(L, i, def, err); }
    static Local get(lua_State* L, int i) { return lua_toboolean(L, i) != 0; }
    static bool pass(Local& v) { return v; }
};

template <>
struct Arg<const char*> {
    using Local = const char*;
    static constexpr bool out = false;
    static bool check(lua_State* L, int i, bool def, Err* err) { return check_string(L, i, def, err); }
    static Local get(lua_State* L, int i) { return lua_tostring(L, i); }
    static const char* pass(Local& v) { return v; }
};

template <Bound T>
struct Arg<T*> {
    using Local = T*;
    static constexpr bool out = false;
    static const char* type() {
        return std::is_const_v<T> ? TypeOf<std::remove_cv_t<T>>::const_name : TypeOf<std::remove_cv_t<T>>::name;
    }
    static bool check(lua_State* L, int i, bool def, Err* err) { return check_usertype(L, i, type(), def, err); }
    static Local get(lua_State* L, int i) { return static_cast<T*>(to_object(L, i)); }
    static T* pass(Local& v) { return v; }
};

template <class V>
    requires std::is_void_v<V>
struct Arg<V*> {
    using Local = V*;
    static constexpr bool out = false;
    static bool check(lua_State* L, int i, bool def, Err* err) { return check_userdata(L, i, def, err); }
    static Local get(lua_State* L, int i) { return lua_touserdata(L, i); }
    static V* pass(Local& v) { return v; }
};

// In/out values: the Lua argument seeds a local whose address the operation gets.
template <class X>
    requires(Number<X> || std::is_same_v<X, bool>)
struct Arg<X*> {
    using Local = X;
    static constexpr bool out = true;
    static bool check(lua_State* L, int i, bool def, Err* err) { return Arg<X>::check(L, i, def, err); }
    static Local get(lua_State* L, int i) { return Arg<X>::get(L, i); }
    static X* pass(Local& v) { return &v; }
};

template <>
struct Arg<const char**> {
    using Local = const char*;
    static constexpr bool out = true;
    static bool check(lua_State* L, int i, bool def, Err* err) { return check_string(L, i, def, err); }
    static Local get(lua_State* L, int i) { return lua_tostring(L, i); }
    static const char** pass(Local& v) { return &v; }
};

template <class X>
void push_value(lua_State* L, X value) {
    if constexpr (std::is_same_v<X, bool>) {
        lua_pushboolean(L, value ? 1 : 0);
    } else if constexpr (std::is_same_v<X, const char*>) {
        if (value == nullptr) {
            lua_pushnil(L);
        } else {
            lua_pushstring(L, value);
        }
    } else {
        lua_pushnumber(L, static_cast<lua_Number>(value));
    }
}

// ---- results -----------------------------------------------------------------------------

template <class T>
int collect_copy(lua_State* L) {
    // A script can move a collector onto another class's table; only a T is ever freed as one.
    T* object = is_usertype(L, 1, TypeOf<T>::const_name) ? static_cast<T*>(to_object(L, 1)) : nullptr;
    if (object != nullptr) {
        object->~T();
        free_block(L, object, sizeof(T));
    }
    return 0;
}

template <class T>
void destroy_copy(lua_State* L, void* block) {
    static_cast<T*>(block)->~T();
    free_block(L, block, sizeof(T));
}

template <class R>
struct Ret;

template <class R>
    requires(Number<R> || std::is_same_v<R, bool>)
struct Ret<R> {
    using Slot = R;
    static Slot make(lua_State*, R value) { return value; }
    static bool push(lua_State* L, Slot value) {
        push_value(L, value);
        return true;
    }
};

template <>
struct Ret<const char*> {
    using Slot = const char*;
    static Slot make(lua_State*, const char* value) { return value; }
    static bool push(lua_State* L, Slot value) {
        if (value == nullptr) {
            lua_pushnil(L);
        } else {
            lua_pushstring(L, value);
        }
        return true;
    }
};

template <Bound T>
struct Ret<T*> {
    using Slot = T*;
    static Slot make(lua_State*, T* value) { return value; }
    static bool push(lua_State* L, Slot value) {
        using Plain = std::remove_cv_t<T>;
        push_usertype(L, const_cast<Plain*>(value), std::is_const_v<T> ? TypeOf<Plain>::const_name : TypeOf<Plain>::name);
        return true;
    }
};

template <class V>
    requires std::is_void_v<V>
struct Ret<V*> {
    using Slot = V*;
    static Slot make(lua_State*, V* value) { return value; }
    static bool push(lua_State* L, Slot value) {
        if (value == nullptr) {
            lua_pushnil(L);
        } else {
            lua_pushlightuserdata(L, const_cast<void*>(static_cast<const void*>(value)));
        }
        return true;
    }
};

// A structure returned by value becomes a Lua-owned copy on Lua's allocator.
template <Bound T>
    requires(!std::is_pointer_v<T>)
struct Ret<T> {
    using Slot = T*;
    static Slot make(lua_State* L, T&& value) {
        void* block = alloc_block(L, sizeof(T));
        if (block == nullptr) {
            return nullptr;
        }
        try {
            return new (block) T(std::move(value));
        } catch (...) {
            free_block(L, block, sizeof(T));
            throw;
        }
    }
    // False when the copy could not be made or boxed (it is freed then): the wrapper raises a
    // memory error.
    static bool push(lua_State* L, Slot value) {
        if (value == nullptr) {
            return false;
        }
        return push_new(L, value, TypeOf<T>::name, &collect_copy<T>, &destroy_copy<T>, TypeOf<T>::scoped_copy);
    }
};

// ---- signatures --------------------------------------------------------------------------

template <class F>
struct FnTraits;

template <class R, class... A>
struct FnTraits<R (*)(A...)> {
    using Result = R;
    using Self = void;
    using Args = std::tuple<A...>;
    static constexpr bool is_const = false;
};
template <class R, class... A>
struct FnTraits<R (*)(A...) noexcept> : FnTraits<R (*)(A...)> {};

template <class R, class C, class... A>
struct FnTraits<R (C::*)(A...)> {
    using Result = R;
    using Self = C;
    using Args = std::tuple<A...>;
    static constexpr bool is_const = false;
};
template <class R, class C, class... A>
struct FnTraits<R (C::*)(A...) const> : FnTraits<R (C::*)(A...)> {
    static constexpr bool is_const = true;
};
template <class R, class C, class... A>
struct FnTraits<R (C::*)(A...) noexcept> : FnTraits<R (C::*)(A...)> {};
template <class R, class C, class... A>
struct FnTraits<R (C::*)(A...) const noexcept> : FnTraits<R (C::*)(A...) const> {};

enum : int { kInvalidSelf = -1, kTimeout = -2, kException = -3, kNoMemory = -4 };

// Raises what run() reported; returns the result count otherwise.
inline int finish(lua_State* L, int count, const char* name) {
    switch (count) {
        case kInvalidSelf:
            raise_invalid_self(L, name);
        case kTimeout:
            raise_timeout(L);
        case kException:
            lua_pushfstring(L, "unexpected exception in function '%s'", name);
            return lua_error(L);
        case kNoMemory:
            lua_pushliteral(L, "not enough memory");
            return lua_error(L);
        default:
            return count;
    }
}

template <class T>
constexpr bool is_size_ptr = std::is_same_v<T, size_t*>;

// One wrapped form. Owner is the class whose table is argument 1 of a class function (or void).
template <auto Fn, Name N, class Owner, auto... Defs>
struct Form {
    using Tr = FnTraits<decltype(Fn)>;
    using R = typename Tr::Result;
    using C = typename Tr::Self;
    using Args = typename Tr::Args;
    static constexpr bool member = !std::is_void_v<C>;
    static constexpr bool class_fn = !std::is_void_v<Owner>;
    static constexpr int first = (member || class_fn) ? 2 : 1;
    static constexpr size_t count = std::tuple_size_v<Args>;
    static constexpr size_t defaults = sizeof...(Defs);
    static_assert(defaults <= count, "more defaults than parameters");

    template <size_t I>
    using P = std::tuple_element_t<I, Args>;
    template <size_t I>
    using A = Arg<P<I>>;

    static const char* self_type() {
        if constexpr (member) {
            return Tr::is_const ? TypeOf<C>::const_name : TypeOf<C>::name;
        } else {
            return TypeOf<Owner>::name;
        }
    }

    template <size_t I>
    static constexpr bool has_default() {
        return I + defaults >= count;
    }

    template <size_t... I>
    static bool check_args([[maybe_unused]] lua_State* L, [[maybe_unused]] Err* err, std::index_sequence<I...>) {
        return (A<I>::check(L, first + static_cast<int>(I), has_default<I>(), err) && ...);
    }

    static bool check(lua_State* L, Err* err) {
        if constexpr (member) {
            if (!check_usertype(L, 1, self_type(), false, err)) {
                return false;
            }
        } else if constexpr (class_fn) {
            lua_getfield(L, LUA_REGISTRYINDEX, self_type());
            const bool same = lua_rawequal(L, -1, 1) != 0;
            lua_pop(L, 1);
            if (!same) {
                *err = Err{1, self_type()};
                return false;
            }
        }
        return check_args(L, err, std::make_index_sequence<count>{}) &&
               check_noobj(L, first + static_cast<int>(count), err);
    }

    template <size_t I>
    static typename A<I>::Local get(lua_State* L) {
        constexpr int index = first + static_cast<int>(I);
        if constexpr (has_default<I>()) {
            if (lua_gettop(L) < index) {
                constexpr auto values = std::make_tuple(Defs...);
                return static_cast<typename A<I>::Local>(std::get<I + defaults - count>(values));
            }
        }
        return A<I>::get(L, index);
    }

    template <size_t... I>
    static constexpr size_t size_param(std::index_sequence<I...>) {
        size_t found = count;
        ((found == count && is_size_ptr<P<I>> ? found = I : found), ...);
        return found;
    }
    static constexpr size_t size_index = size_param(std::make_index_sequence<count>{});

    template <class Locals, size_t... I>
    static int run_with(lua_State* L, Locals& locals, std::index_sequence<I...>) {
        C* self = nullptr;
        if constexpr (member) {
            self = static_cast<C*>(to_object(L, 1));
            if (self == nullptr) {
                return kInvalidSelf;
            }
        }
        auto call = [&]() -> decltype(auto) {
            if constexpr (member) {
                return (self->*Fn)(A<I>::pass(std::get<I>(locals))...);
            } else {
                return Fn(A<I>::pass(std::get<I>(locals))...);
            }
        };
        int pushed = 0;
        if constexpr (std::is_void_v<R>) {
            try {
                call();
            } catch (const Timeout&) {
                return kTimeout;
            } catch (...) {
                return kException;
            }
        } else {
            typename Ret<R>::Slot slot{};
            try {
                slot = Ret<R>::make(L, call());
            } catch (const Timeout&) {
                return kTimeout;
            } catch (...) {
                return kException;
            }
            if constexpr (std::is_same_v<R, const char*> && size_index < count) {
                if (slot == nullptr) {
                    lua_pushnil(L);
                } else {
                    lua_pushlstring(L, slot, std::get<size_index>(locals));
                }
            } else if (!Ret<R>::push(L, slot)) {
                return kNoMemory;
            }
            pushed = 1;
        }
        [[maybe_unused]] auto push_out = [&]<size_t J>() {
            if constexpr (A<J>::out) {
                push_value(L, std::get<J>(locals));
                ++pushed;
            }
        };
        (push_out.template operator()<I>(), ...);
        return pushed;
    }

    template <size_t... I>
    static int run_seq(lua_State* L, std::index_sequence<I...> seq) {
        std::tuple<typename A<I>::Local...> locals{get<I>(L)...};
        return run_with(L, locals, seq);
    }

    // Runs a form whose arguments passed check(); a negative result is for finish().
    static int run(lua_State* L) { return run_seq(L, std::make_index_sequence<count>{}); }

    static constexpr const char* name() { return N.value; }

    static int fn(lua_State* L) {
        Err err;
        if (!check(L, &err)) {
            raise_function_error(L, N.value, err);
        }
        return finish(L, run(L), N.value);
    }
};

// A method or a free function (the table's function, called with a dot).
template <auto Fn, Name N, auto... Defs>
using method = Form<Fn, N, void, Defs...>;

// A function of a class table called with a colon (Class:new(...)).
template <auto Fn, Name N, class Owner, auto... Defs>
using class_function = Form<Fn, N, Owner, Defs...>;

// Overloads: the form registered last is tried first; only the first reports the error.
template <class First, class... Rest>
struct overload {
    template <class F>
    static bool try_one(lua_State* L, int* result) {
        Err err;
        if (!F::check(L, &err)) {
            return false;
        }
        *result = F::run(L);
        return true;
    }

    static int fn(lua_State* L) {
        int result = 0;
        bool done = false;
        [&]<size_t... I>(std::index_sequence<I...>) {
            using Later = std::tuple<Rest...>;
            ((done = done || try_one<std::tuple_element_t<sizeof...(Rest) - 1 - I, Later>>(L, &result)), ...);
        }(std::make_index_sequence<sizeof...(Rest)>{});
        if (done) {
            return finish(L, result, First::name());
        }
        return First::fn(L);
    }
};

// A read-only variable whose value is fixed (the getter of tolua::variable).
template <auto Value>
int value_getter(lua_State* L) {
    push_value(L, Value);
    return 1;
}

// ---- fields ------------------------------------------------------------------------------

template <class M>
struct MemberTraits;
template <class M, class C>
struct MemberTraits<M C::*> {
    using Type = M;
    using Self = C;
};

[[noreturn]] void raise_invalid_field_self(lua_State* L, const char* kind, const char* name);

// A field read and, unless it is a text or a raw pointer, written.
template <auto Member, Name N>
struct field {
    using M = typename MemberTraits<decltype(Member)>::Type;
    using C = typename MemberTraits<decltype(Member)>::Self;
    static constexpr bool writable = !std::is_pointer_v<M>;

    // The accessors are reachable from scripts through the class table, so they test the
    // object's type themselves: a foreign object would be read at the wrong layout.
    static C* self(lua_State* L) {
        C* object = is_usertype(L, 1, TypeOf<C>::const_name) ? static_cast<C*>(to_object(L, 1)) : nullptr;
        if (object == nullptr) {
            raise_invalid_field_self(L, "variable", N.value);
        }
        return object;
    }

    static int get(lua_State* L) {
        C* object = self(L);
        if constexpr (Number<M> || std::is_same_v<M, bool>) {
            push_value(L, object->*Member);
        } else if constexpr (std::is_same_v<M, const char*> || std::is_same_v<M, char*>) {
            Ret<const char*>::push(L, object->*Member);
        } else if constexpr (std::is_pointer_v<M>) {
            Ret<const void*>::push(L, object->*Member);
        } else {
            static_assert(Bound<M>, "field of an unbound type");
            push_usertype(L, &(object->*Member), TypeOf<M>::name);
            // The view keeps its object alive: that may be a copy Lua owns.
            lua_pushvalue(L, 1);
            lua_setuservalue(L, -2);
        }
        return 1;
    }

    static int set(lua_State* L) {
        C* object = self(L);
        Err err;
        if constexpr (Number<M>) {
            if (!check_number(L, 2, false, &err)) {
                raise(L, "#vinvalid type in variable assignment.", &err);
            }
            object->*Member = to_num<M>(lua_tonumber(L, 2));
        } else if constexpr (std::is_same_v<M, bool>) {
            if (!check_boolean(L, 2, false, &err)) {
                raise(L, "#vinvalid type in variable assignment.", &err);
            }
            object->*Member = lua_toboolean(L, 2) != 0;
        } else {
            static_assert(Bound<M>, "field of an unbound type");
            // A nil value is refused: there is nothing to copy.
            if (lua_isnil(L, 2) || !check_usertype(L, 2, TypeOf<M>::const_name, false, &err)) {
                err = Err{2, TypeOf<M>::const_name};
                raise(L, "#vinvalid type in variable assignment.", &err);
            }
            object->*Member = *static_cast<const M*>(to_object(L, 2));
        }
        return 0;
    }

    static void add(lua_State* L) {
        if constexpr (writable) {
            variable(L, N.value, &get, &set);
        } else {
            variable(L, N.value, &get, nullptr);
        }
    }
};

// An array field, indexed from 1 through its proxy.
template <auto Member, Name N>
struct array_field {
    using M = typename MemberTraits<decltype(Member)>::Type;
    using C = typename MemberTraits<decltype(Member)>::Self;
    using E = std::remove_extent_t<M>;
    static constexpr size_t length = std::extent_v<M>;

    static E* element(lua_State* L) {
        C* object = static_cast<C*>(proxy_self(L, 1, TypeOf<C>::const_name));
        if (object == nullptr) {
            raise_invalid_field_self(L, "array", N.value);
        }
        Err err;
        if (!check_number(L, 2, false, &err)) {
            raise(L, "#vinvalid type in array indexing.", &err);
        }
        const int64_t index = to_num<int64_t>(lua_tonumber(L, 2)) - 1;
        if (index < 0 || index >= static_cast<int64_t>(length)) {
            raise(L, "array indexing out of range.", nullptr);
        }
        return &(object->*Member)[index];
    }

    static int get(lua_State* L) {
        push_value(L, *element(L));
        return 1;
    }

    static int set(lua_State* L) {
        E* slot = element(L);
        Err err;
        if (!Arg<E>::check(L, 3, false, &err)) {
            raise(L, "#vinvalid type in variable assignment.", &err);
        }
        *slot = Arg<E>::get(L, 3);
        return 0;
    }

    static void add(lua_State* L) { array(L, N.value, &get, &set); }
};

}  // namespace tolua

#define VEX_TOLUA_TYPE(T, NAME)                                          \
    template <>                                                          \
    struct tolua::TypeOf<T> {                                            \
        static constexpr const char* name = NAME;                        \
        static constexpr const char* const_name = "const " NAME;         \
        static constexpr bool scoped_copy = false;                       \
    }

// A bound type whose by-value copies hold pointers into the check: they go when the scope ends.
#define VEX_TOLUA_SCOPED_TYPE(T, NAME)                                   \
    template <>                                                          \
    struct tolua::TypeOf<T> {                                            \
        static constexpr const char* name = NAME;                        \
        static constexpr const char* const_name = "const " NAME;         \
        static constexpr bool scoped_copy = true;                        \
    }
