#pragma once

// Lua calls of the rule interface's operations, made from their C++ signatures: one argument of
// the expected kind per parameter.

#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "InterpreterAPI.h"
#include "tolua/wrap.h"

namespace bindingtest {

// A Lua argument of the kind a parameter expects.
template <class P>
std::string LuaArgument() {
    if constexpr (std::is_same_v<P, const char*>) {
        return "'text'";
    } else if constexpr (std::is_same_v<P, bool> || std::is_same_v<P, bool*>) {
        return "true";
    } else if constexpr (std::is_pointer_v<P> && std::is_void_v<std::remove_cv_t<std::remove_pointer_t<P>>>) {
        return "nil";
    } else {
        return "3";
    }
}

template <auto Fn>
std::string LuaCall(const char* name) {
    using Args = typename tolua::FnTraits<decltype(Fn)>::Args;
    std::string call = std::string("ctx:") + name + "(";
    [&]<size_t... I>(std::index_sequence<I...>) {
        ((call += (I ? "," : "") + LuaArgument<std::tuple_element_t<I, Args>>()), ...);
    }
    (std::make_index_sequence<std::tuple_size_v<Args>>{});
    return call + ")";
}

// Every operation in order, one call each.
inline std::vector<std::string> AllLuaCalls() {
    return {
#define VEX_RULE_OP(order, name, result, params, args, qualifier) LuaCall<&InterpreterAPI::name>(#name),
#include "InterpreterAPI.def"
#undef VEX_RULE_OP
    };
}

}  // namespace bindingtest
