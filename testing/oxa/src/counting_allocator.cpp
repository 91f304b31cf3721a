/*
 * Hands out memory through a block ledger and counts what happens, so that a test can prove the
 * code it drives returns each block and reference. Requests first pass a failure check that a test
 * arms by countdown, size limit or switch; the ledger then tells its own blocks from foreign ones.
 * One mutex guards the ledger, the counters and the failure settings. What is still held when the
 * allocator dies is reported as a test failure.
 */
#include "testing/oxa/counting_allocator.h"

#include <sstream>

#include <gtest/gtest.h>

namespace vextest::oxa {

CountingAllocator::~CountingAllocator() {
    std::lock_guard lock(mutex_);
    if (blocks_.blocks() != 0) {
        std::ostringstream report;
        report << "CountingAllocator destroyed with " << blocks_.blocks() << " live block(s), "
               << blocks_.bytes() << " byte(s):";
        for (const auto& [block, info] : blocks_.live()) report << " " << block << "(" << info.size << ")";
        ADD_FAILURE() << report.str();
        // Released only after the report, which still needs the address and size of each leaked
        // block.
        blocks_.FreeAll();
    }
    if (references() != 0) ADD_FAILURE() << "CountingAllocator destroyed with " << references() << " reference(s) held";
}

// The caller must hold mutex_, since the countdown is changed here. With FailAt(3) two requests
// pass, the third fails, and the countdown rests at 0, which means disarmed. Requests refused by
// the first check do not use up the countdown.
bool CountingAllocator::ShouldFail(size_t size) {
    if (fail_all_ || size > max_block_) return true;
    if (fail_countdown_ != 0 && --fail_countdown_ == 0) return true;
    return false;
}

void* CountingAllocator::Allocate(size_t size) {
    std::lock_guard lock(mutex_);
    if (ShouldFail(size)) return nullptr;
    void* block = blocks_.Allocate(size);
    if (!block) return nullptr;
    ++allocations_;
    return block;
}

void* CountingAllocator::Reallocate(void* block, size_t size) {
    std::lock_guard lock(mutex_);
    if (block) {
        if (!blocks_.Owns(block)) {
            ++foreign_frees_;
            ADD_FAILURE() << "CountingAllocator asked to reallocate a block it did not give out: " << block;
            return nullptr;
        }
    }
    // A refusal here comes before the ledger is touched, so the old block stays live and still
    // belongs to the caller.
    if (ShouldFail(size)) return nullptr;
    void* moved = blocks_.Reallocate(block, size);
    if (!moved) return nullptr;
    // A successful reallocation counts as an allocation but not as a free: allocate, reallocate,
    // free ends with 2 allocations and 1 free.
    ++allocations_;
    return moved;
}

void CountingAllocator::Free(void* block) {
    if (!block) return;
    std::lock_guard lock(mutex_);
    if (!blocks_.Free(block)) {
        ++foreign_frees_;
        ADD_FAILURE() << "CountingAllocator asked to free a block it did not give out: " << block;
        return;
    }
    ++frees_;
}

void CountingAllocator::FailAt(size_t n) {
    std::lock_guard lock(mutex_);
    fail_countdown_ = n;
}

void CountingAllocator::set_max_block(size_t bytes) {
    std::lock_guard lock(mutex_);
    max_block_ = bytes;
}

void CountingAllocator::FailAll(bool fail) {
    std::lock_guard lock(mutex_);
    fail_all_ = fail;
}

size_t CountingAllocator::live_blocks() const {
    std::lock_guard lock(mutex_);
    return blocks_.blocks();
}

size_t CountingAllocator::live_bytes() const {
    std::lock_guard lock(mutex_);
    return blocks_.bytes();
}

size_t CountingAllocator::allocations() const {
    std::lock_guard lock(mutex_);
    return allocations_;
}

size_t CountingAllocator::frees() const {
    std::lock_guard lock(mutex_);
    return frees_;
}

size_t CountingAllocator::foreign_frees() const {
    std::lock_guard lock(mutex_);
    return foreign_frees_;
}

bool CountingAllocator::balanced() const {
    std::lock_guard lock(mutex_);
    return blocks_.blocks() == 0 && foreign_frees_ == 0 && references() == 0;
}

}  // namespace vextest::oxa
