#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

namespace vextest {

// The blocks a counting allocator has given out from the C heap: each one's size and the number of
// the allocation that made it (counting every block given out, first 1). Not locked: the allocator
// in front of it holds its own lock, and decides what a foreign block or a refusal means.
class BlockLedger {
public:
    struct Block {
        size_t size;
        uint64_t number;
    };

    // Null when the heap refuses. A zero size still gets a block of its own.
    void* Allocate(size_t size);
    // `block` is null or one of ours; null when the heap refuses, the old block then stays live.
    void* Reallocate(void* block, size_t size);
    // False for a block that is not ours, which is left alone.
    bool Free(void* block);
    // Frees every live block.
    void FreeAll();

    bool Owns(void* block) const { return live_.count(block) != 0; }
    size_t blocks() const { return live_.size(); }
    size_t bytes() const { return bytes_; }
    // The most bytes live at once since the ledger was made or the peak was reset.
    size_t peak_bytes() const { return peak_; }
    void ResetPeak() { peak_ = bytes_; }
    // The live blocks by address.
    const std::map<void*, Block>& live() const { return live_; }

private:
    void Record(void* block, size_t size);

    std::map<void*, Block> live_;
    size_t bytes_ = 0;
    size_t peak_ = 0;
    uint64_t given_ = 0;
};

}  // namespace vextest
