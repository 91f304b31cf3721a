/*
 * Routes allocator calls through static callbacks that recover the object from the user pointer,
 * take its mutex, count the call, consult the refusal plan and then work on the block ledger.
 * Frees skip the plan: they neither advance it nor get refused. The plan has its own position,
 * calls_, so setting one leaves the public counters alone.
 */
#include "testing/engine/counting_allocator.h"

#include <cstdlib>
#include <map>
#include <sstream>

namespace vextest {

// record_ holds this as its user pointer, so the object must stay at one address while the record
// is in use.
CountingAllocator::CountingAllocator() : record_{Alloc, Realloc, Free, this} {}

// Blocks still live are left alone: once the table is gone nothing points at them, and the leak
// checker names the code that allocated them.
CountingAllocator::~CountingAllocator() = default;

void CountingAllocator::FailNth(uint64_t n) {
    std::lock_guard lock(mutex_);
    // Restarting the position makes n relative to now: FailNth(1) refuses the very next alloc or
    // realloc.
    calls_ = 0;
    fail_at_ = n;
    fail_onward_ = false;
}

void CountingAllocator::FailFrom(uint64_t n) {
    std::lock_guard lock(mutex_);
    calls_ = 0;
    fail_at_ = n;
    fail_onward_ = true;
}

void CountingAllocator::FailNone() {
    std::lock_guard lock(mutex_);
    fail_at_ = 0;
    fail_onward_ = false;
}

void CountingAllocator::ResetCounts() {
    std::lock_guard lock(mutex_);
    calls_ = alloc_calls_ = realloc_calls_ = free_calls_ = refused_ = 0;
    fail_at_ = 0;
    fail_onward_ = false;
}

// The caller must hold mutex_, which is not recursive and so cannot be taken again here.
bool CountingAllocator::RefuseNextLocked() {
    ++calls_;
    // calls_ is at least 1 here, which leaves 0 free to mean no plan. With fail_at_ at 3, FailNth
    // refuses call 3 alone, FailFrom calls 3, 4 and onward.
    bool refuse = fail_at_ != 0 && (fail_onward_ ? calls_ >= fail_at_ : calls_ == fail_at_);
    if (refuse) ++refused_;
    return refuse;
}

void* CountingAllocator::Alloc(void* user, size_t size) {
    auto* self = static_cast<CountingAllocator*>(user);
    std::lock_guard lock(self->mutex_);
    ++self->alloc_calls_;
    if (self->RefuseNextLocked()) return nullptr;
    return self->blocks_.Allocate(size);
}

void* CountingAllocator::Realloc(void* user, void* block, size_t size) {
    auto* self = static_cast<CountingAllocator*>(user);
    std::lock_guard lock(self->mutex_);
    ++self->realloc_calls_;
    // Refused before the ledger is touched, so the old block stays live, as after a failed
    // realloc.
    if (self->RefuseNextLocked()) return nullptr;
    if (block != nullptr && !self->blocks_.Owns(block)) std::abort();  // not ours
    return self->blocks_.Reallocate(block, size);
}

void CountingAllocator::Free(void* user, void* block) {
    auto* self = static_cast<CountingAllocator*>(user);
    std::lock_guard lock(self->mutex_);
    ++self->free_calls_;
    if (block == nullptr) return;
    // A block this record never gave out, or gave out and took back: the caller is wrong.
    if (!self->blocks_.Free(block)) std::abort();
}

uint64_t CountingAllocator::alloc_calls() const {
    std::lock_guard lock(mutex_);
    return alloc_calls_;
}

uint64_t CountingAllocator::realloc_calls() const {
    std::lock_guard lock(mutex_);
    return realloc_calls_;
}

uint64_t CountingAllocator::free_calls() const {
    std::lock_guard lock(mutex_);
    return free_calls_;
}

uint64_t CountingAllocator::refused() const {
    std::lock_guard lock(mutex_);
    return refused_;
}

size_t CountingAllocator::live_blocks() const {
    std::lock_guard lock(mutex_);
    return blocks_.blocks();
}

size_t CountingAllocator::live_bytes() const {
    std::lock_guard lock(mutex_);
    return blocks_.bytes();
}

size_t CountingAllocator::peak_bytes() const {
    std::lock_guard lock(mutex_);
    return blocks_.peak_bytes();
}

void CountingAllocator::ResetPeak() {
    std::lock_guard lock(mutex_);
    blocks_.ResetPeak();
}

std::string CountingAllocator::LeakReport() const {
    std::lock_guard lock(mutex_);
    // The map puts the report in allocation order, whatever order the ledger keeps.
    std::map<uint64_t, size_t> by_call;
    for (const auto& [block, info] : blocks_.live()) by_call[info.number] = info.size;
    std::ostringstream report;
    for (const auto& [call, size] : by_call) report << size << " bytes from allocation " << call << "\n";
    return report.str();
}

}  // namespace vextest
