#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "DIdavo/VEXAllocator.h"
#include "testing/alloc/block_ledger.h"

namespace vextest {

// A VEXAllocator over the C heap that counts its calls, tracks live blocks and refuses calls on
// demand. Allocations and reallocations share one call count, starting at 1 from construction
// or the last ResetCounts. Safe to use from several threads at once.
class CountingAllocator {
public:
    CountingAllocator();
    ~CountingAllocator();
    CountingAllocator(const CountingAllocator&) = delete;
    CountingAllocator& operator=(const CountingAllocator&) = delete;

    const VEXAllocator* get() const { return &record_; }
    operator const VEXAllocator*() const { return &record_; }

    // Refuse only call n (1-based; counts alloc and realloc calls made from now on).
    void FailNth(uint64_t n);
    // Refuse call n and every call after it.
    void FailFrom(uint64_t n);
    // Refuse every call.
    void FailAll() { FailFrom(1); }
    // Refuse nothing (the default).
    void FailNone();

    uint64_t alloc_calls() const;
    uint64_t realloc_calls() const;
    uint64_t free_calls() const;
    uint64_t refused() const;
    size_t live_blocks() const;
    size_t live_bytes() const;
    // The most bytes live at once since construction or ResetPeak.
    size_t peak_bytes() const;
    void ResetPeak();

    // Zeroes the call counters (not the live blocks) and forgets any refusal plan.
    void ResetCounts();

    // One line per live block ("<bytes> bytes from allocation <n>", n counting every block given out), empty when nothing leaked.
    std::string LeakReport() const;

private:
    static void* Alloc(void* user, size_t size);
    static void* Realloc(void* user, void* block, size_t size);
    static void Free(void* user, void* block);
    bool RefuseNextLocked();

    VEXAllocator record_;
    mutable std::mutex mutex_;
    BlockLedger blocks_;
    uint64_t calls_ = 0;
    uint64_t alloc_calls_ = 0;
    uint64_t realloc_calls_ = 0;
    uint64_t free_calls_ = 0;
    uint64_t refused_ = 0;
    uint64_t fail_at_ = 0;
    bool fail_onward_ = false;
};

}  // namespace vextest
