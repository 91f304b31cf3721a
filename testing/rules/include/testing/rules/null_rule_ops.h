#pragma once

// Completes a sub-context into a whole check object: every rule operation the context leaves to
// the message check answers zero (empty records, null pointers), and the ones it implements reach
// its own code. Generated from the list of operations, so a new operation needs no edit here.

#include <type_traits>

#include "InterpreterAPI.h"
#include "MimeReceivedIterator.h"
#include "pqm/pqm_types.h"

namespace vextest {

template <class Context = InterpreterAPIEx>
class NullRuleOps : public Context {
public:
    using Context::Context;

    // An operation that name lookup still finds in InterpreterAPI is one the context left open.
#define VEX_RULE_OP(order, name, result, params, args, qualifier)                   \
    result name params qualifier override {                                         \
        if constexpr (std::is_same_v<decltype(&Context::name),                      \
                                     result(InterpreterAPI::*) params qualifier>) { \
            return std::type_identity_t<result>();                                  \
        } else {                                                                    \
            return Context::name args;                                              \
        }                                                                           \
    }
#include "InterpreterAPI.def"
#undef VEX_RULE_OP
};

}  // namespace vextest
