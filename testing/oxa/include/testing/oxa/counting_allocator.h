#pragma once

#include <cstddef>
#include <mutex>

#include "testing/alloc/block_ledger.h"
#include "testing/oxa/host_object.h"

namespace vextest::oxa {

// An IAllocator that counts live blocks and bytes, fails on request, checks that every freed block
// is one of its own and reports leaks (as a test failure) when it is destroyed.
class CountingAllocator : public HostObject<::oxa::IAllocator> {
public:
    CountingAllocator() = default;
    ~CountingAllocator();
    CountingAllocator(const CountingAllocator&) = delete;
    CountingAllocator& operator=(const CountingAllocator&) = delete;

    void* Allocate(size_t size) override;
    void* Reallocate(void* block, size_t size) override;
    void Free(void* block) override;

    // The n-th allocation from now (1 = the next one) fails; 0 disarms.
    void FailAt(size_t n);
    // Blocks above this size are refused, as a host out of memory would (default 1 GiB).
    void set_max_block(size_t bytes);
    // Every allocation fails while set.
    void FailAll(bool fail);

    size_t live_blocks() const;
    size_t live_bytes() const;
    size_t allocations() const;  // successful ones, since construction
    size_t frees() const;
    size_t foreign_frees() const;  // blocks handed to Free that were not ours
    // No live block, no foreign free and no reference left behind.
    bool balanced() const;

private:
    bool ShouldFail(size_t size);

    mutable std::mutex mutex_;
    BlockLedger blocks_;
    size_t allocations_ = 0;
    size_t frees_ = 0;
    size_t foreign_frees_ = 0;
    size_t fail_countdown_ = 0;
    bool fail_all_ = false;
    size_t max_block_ = size_t{1} << 30;
};

}  // namespace vextest::oxa
