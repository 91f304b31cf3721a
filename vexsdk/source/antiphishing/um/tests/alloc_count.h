#pragma once

// Counts the global allocations of the calling thread while a Counting scope is alive.

#include <cstddef>

namespace umtest {

class CountingAllocations {
public:
    CountingAllocations();
    ~CountingAllocations();
    size_t count() const;
};

}  // namespace umtest
