/*
 * Turns engine handles into engines and owns the engines while they are in the table. free_ must
 * equal the number of null slots: Insert relies on it to end its search, and HasLiveEngine to see
 * an empty table. No method takes the lock, so callers hold Lock() around them.
 */
#include "api/engine_table.h"

namespace vexsdk {
namespace {

// Made when the library is loaded, before any export can run.
qv_sdk::RwLock engine_table_lock;

}  // namespace

EngineTable& EngineTable::Instance() {
    static EngineTable table;
    return table;
}

qv_sdk::RwLock& EngineTable::Lock() { return engine_table_lock; }

bool EngineTable::IsValid(uint64_t handle) const {
    return handle != 0 && handle <= slots_.size() && slots_[handle - 1] != nullptr;
}

Engine& EngineTable::Get(uint64_t handle) const {
    if (!IsValid(handle)) throw XInvalidHandle();
    return *slots_[handle - 1];
}

uint64_t EngineTable::Insert(std::unique_ptr<Engine> engine) {
    uint64_t handle = 0;
    if (free_ != 0) {
        size_t slot = 0;
        while (slots_[slot] != nullptr) ++slot;
        slots_[slot] = engine.get();
        --free_;
        handle = slot + 1;
    } else {
        slots_.push_back(engine.get());
        handle = slots_.size();
    }
    // Released only now, so if push_back throws, the unique_ptr still frees the engine.
    engine.release()->set_handle(handle);
    return handle;
}

std::unique_ptr<Engine> EngineTable::Remove(uint64_t handle) {
    std::unique_ptr<Engine> engine(&Get(handle));
    slots_[handle - 1] = nullptr;
    ++free_;
    return engine;
}

}  // namespace vexsdk
