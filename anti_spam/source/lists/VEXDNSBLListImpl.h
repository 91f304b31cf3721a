#pragma once

// The user's own DNS black-list zones, each with a weight, in insertion order.

#include "VEXListData.h"

struct DNSBLIterator {
    uint32_t weight;
    const char* zone;       // inside the list block, NUL-terminated
    const uint8_t* cursor;  // the next record
    uint64_t index;         // zones delivered so far
};

class VEXDNSBLListImpl : public VEXListData {
public:
    explicit VEXDNSBLListImpl(const VEXAllocator* allocator) : VEXListData(allocator) {}

    uint32_t GetListType() override { return kDNSBLListTag; }

    [[nodiscard]] int Add(const char* zone, uint32_t weight);
    [[nodiscard]] virtual int GetFirst(DNSBLIterator* iterator, bool* found);
    [[nodiscard]] virtual int GetNext(DNSBLIterator* iterator, bool* found);
};
