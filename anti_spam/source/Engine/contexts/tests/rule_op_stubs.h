#pragma once

// Every rule operation answering zero, so that a test can make a whole check object out of one
// sub-context. A test context derives from the sub-context and from RuleOpStubs and forwards the
// sub-context's own operations, which both bases override.

#include "InterpreterAPI.h"

// The checksum records are only declared so far; the stubs return them empty. Remove these once
// rule_types.h includes their real definitions.
struct query_res_t {};
struct ShinglesArr {};
struct MimeReceivedIterator {};

namespace ctxtest {

template <class T>
T Zero() {
    return T();
}

class RuleOpStubs : public virtual InterpreterAPIEx {
public:
#define VEX_RULE_OP(order, name, result, params, args, qualifier) \
    result name params qualifier override {                       \
        return Zero<result>();                                    \
    }
#include "InterpreterAPI.def"
#undef VEX_RULE_OP
};

}  // namespace ctxtest

#define CTXTEST_FORWARD(base, result, name, params, args, qualifier) \
    result name params qualifier override {                          \
        return base::name args;                                      \
    }
