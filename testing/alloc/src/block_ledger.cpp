/*
 * Keeps a map of live heap blocks in step with a running byte total. Blocks enter through Record
 * and leave through Free, FreeAll or a successful Reallocate.
 */
#include "testing/alloc/block_ledger.h"

#include <cstdlib>

namespace vextest {

void BlockLedger::Record(void* block, size_t size) {
    live_[block] = {size, ++given_};
    bytes_ += size;
    if (bytes_ > peak_) peak_ = bytes_;
}

void* BlockLedger::Allocate(size_t size) {
    // malloc(0) may return null, which would read as a refusal, so one byte is requested while the
    // ledger still records 0.
    void* block = std::malloc(size != 0 ? size : 1);
    if (block != nullptr) Record(block, size);
    return block;
}

void* BlockLedger::Reallocate(void* block, size_t size) {
    void* moved = std::realloc(block, size != 0 ? size : 1);
    if (moved == nullptr) return nullptr;
    if (block != nullptr) {
        auto old = live_.find(block);
        // The old size goes before Record adds the new one, so growing a lone block from 100 to
        // 150 bytes peaks at 150, not 250.
        bytes_ -= old->second.size;
        live_.erase(old);
    }
    Record(moved, size);
    return moved;
}

bool BlockLedger::Free(void* block) {
    auto found = live_.find(block);
    if (found == live_.end()) return false;
    bytes_ -= found->second.size;
    live_.erase(found);
    std::free(block);
    return true;
}

void BlockLedger::FreeAll() {
    for (const auto& entry : live_) std::free(entry.first);
    live_.clear();
    bytes_ = 0;
}

}  // namespace vextest
