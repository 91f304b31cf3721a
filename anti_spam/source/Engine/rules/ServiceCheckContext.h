#pragma once

// The rules the scripts report as executed during one check, read in order by the cloud
// notification.

#include <cstdint>

#include "DIdavo/VEXAllocator.h"

struct ExecutedRule {
    char* rule_id;  // owned, on the context's allocator
    int32_t value;
};

class ServiceCheckContext {
public:
    explicit ServiceCheckContext(const VEXAllocator* allocator);
    virtual ~ServiceCheckContext();
    ServiceCheckContext(const ServiceCheckContext&) = delete;
    ServiceCheckContext& operator=(const ServiceCheckContext&) = delete;

    // 0, 1 for a null id, 3 when memory runs out (the list is then unchanged).
    int AddExecutedRule(const char* rule_id, int value);
    void Clear();

    uint32_t GetExecutedRulesCount() const { return count_; }
    uint32_t GetExecutedRulesCapacity() const { return capacity_; }
    const ExecutedRule* GetExecutedRules() const { return rules_; }

private:
    ExecutedRule* rules_ = nullptr;
    uint32_t count_ = 0;
    uint32_t capacity_ = 0;
    const VEXAllocator* allocator_;
};
