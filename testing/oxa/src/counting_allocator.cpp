#include "testing/oxa/counting_allocator.h"

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

namespace vextest::oxa {

CountingAllocator::~CountingAllocator() {
    std::lock_guard lock(mutex_);
    if (!blocks_.empty()) {
        std::ostringstream report;
        report << "CountingAllocator destroyed with " << blocks_.size() << " live block(s), " << bytes_
               << " byte(s):";
        for (const auto& [block, size] : blocks_) report << " " << block << "(" << size << ")";
        ADD_FAILURE() << report.str();
        for (const auto& entry : blocks_) std::free(entry.first);
    }
    if (references() != 0) ADD_FAILURE() << "CountingAllocator destroyed with " << references() << " reference(s) held";
}

bool CountingAllocator::ShouldFail(size_t size) {
    if (fail_all_ || size > max_block_) return true;
    if (fail_countdown_ != 0 && --fail_countdown_ == 0) return true;
    return false;
}

void* CountingAllocator::Allocate(size_t size) {
    std::lock_guard lock(mutex_);
    if (ShouldFail(size)) return nullptr;
    void* block = std::malloc(size ? size : 1);
    if (!block) return nullptr;
    blocks_[block] = size;
    bytes_ += size;
    ++allocations_;
    return block;
}

void* CountingAllocator::Reallocate(void* block, size_t size) {
    std::lock_guard lock(mutex_);
    if (block) {
        auto it = blocks_.find(block);
        if (it == blocks_.end()) {
            ++foreign_frees_;
            ADD_FAILURE() << "CountingAllocator asked to reallocate a block it did not give out: " << block;
            return nullptr;
        }
    }
    if (ShouldFail(size)) return nullptr;
    void* moved = std::realloc(block, size ? size : 1);
    if (!moved) return nullptr;
    if (block) {
        bytes_ -= blocks_[block];
        blocks_.erase(block);
    }
    blocks_[moved] = size;
    bytes_ += size;
    ++allocations_;
    return moved;
}

void CountingAllocator::Free(void* block) {
    if (!block) return;
    std::lock_guard lock(mutex_);
    auto it = blocks_.find(block);
    if (it == blocks_.end()) {
        ++foreign_frees_;
        ADD_FAILURE() << "CountingAllocator asked to free a block it did not give out: " << block;
        return;
    }
    bytes_ -= it->second;
    blocks_.erase(it);
    ++frees_;
    std::free(block);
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
    return blocks_.size();
}

size_t CountingAllocator::live_bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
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
    return blocks_.empty() && foreign_frees_ == 0 && references() == 0;
}

}  // namespace vextest::oxa
