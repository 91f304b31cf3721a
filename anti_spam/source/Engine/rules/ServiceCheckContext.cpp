/*
 * Collects a growing list of rule ids with their values, each id copied onto the context's
 * allocator. The array starts with room for 10 entries and grows by 5 when full; clearing frees
 * the copies and the array, and a later add starts again from an empty list.
 */
#include "ServiceCheckContext.h"

#include <cstring>

#include "DIdavo/VEXError.h"
#include "DIdavo/VexMemory.h"

namespace {
constexpr uint32_t kInitialRules = 10;
constexpr uint32_t kRulesStep = 5;
}  // namespace

ServiceCheckContext::ServiceCheckContext(const VEXAllocator* allocator) : allocator_(allocator) {
    rules_ = vex::NewZeroedArray<ExecutedRule>(allocator_, kInitialRules);
    capacity_ = rules_ != nullptr ? kInitialRules : 0;
}

ServiceCheckContext::~ServiceCheckContext() {
    Clear();
}

int ServiceCheckContext::AddExecutedRule(const char* rule_id, int value) {
    if (rule_id == nullptr) {
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    if (count_ == capacity_) {
        // After a clear, or when the first allocation failed, rules_ is null and capacity_ is 0,
        // so this asks for 5 entries; a full list of 10 asks for 15.
        const uint32_t capacity = capacity_ + kRulesStep;
        auto* grown = vex::ResizeArray(allocator_, rules_, capacity);
        if (grown == nullptr) {
            return VEX_ERROR_NO_MEMORY;
        }
        std::memset(grown + capacity_, 0, kRulesStep * sizeof(ExecutedRule));
        rules_ = grown;
        capacity_ = capacity;
    }
    char* copy = VEXStrdupOrNull(allocator_, rule_id);
    if (copy == nullptr) {
        return VEX_ERROR_NO_MEMORY;
    }
    rules_[count_++] = ExecutedRule{copy, value};
    return VEX_OK;
}

void ServiceCheckContext::Clear() {
    if (rules_ != nullptr) {
        for (uint32_t i = 0; i < count_; ++i) {
            VEXFree(allocator_, rules_[i].rule_id);
        }
        VEXFree(allocator_, rules_);
        rules_ = nullptr;
        capacity_ = 0;
    }
    count_ = 0;
}
