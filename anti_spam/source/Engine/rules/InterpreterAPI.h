#pragma once

// The rule interface of one message check: what the rule scripts call. The operations and their
// order come from InterpreterAPI.def.

#include <cstddef>

#include "CheckTimer.h"
#include "rule_types.h"

class InterpreterAPI {
public:
#define VEX_RULE_OP(order, name, result, params, args, qualifier) virtual result name params qualifier = 0;
#include "InterpreterAPI.def"
#undef VEX_RULE_OP

protected:
    // Contexts are destroyed through their most derived type, never through this interface.
    ~InterpreterAPI() = default;
};

// The common virtual base of the sub-contexts: one interface sub-object and one timer per check.
class InterpreterAPIEx : public InterpreterAPI {
public:
    CFLibCheckTimer timer;

protected:
    ~InterpreterAPIEx() = default;
};

inline constexpr size_t kInterpreterAPIOperationCount = 105;

// The operation names in their order.
inline constexpr const char* kInterpreterAPIOperationNames[] = {
#define VEX_RULE_OP(order, name, result, params, args, qualifier) #name,
#include "InterpreterAPI.def"
#undef VEX_RULE_OP
};
static_assert(sizeof(kInterpreterAPIOperationNames) / sizeof(kInterpreterAPIOperationNames[0]) ==
              kInterpreterAPIOperationCount);
