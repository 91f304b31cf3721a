#pragma once

// The process-wide table of engine handles and its writer-preferring lock: handle h names slot
// h - 1, and the lowest empty slot is reused first.

#include <cstdint>
#include <memory>
#include <vector>

#include "engine.h"
#include "oem/helpers/qv_sdk/rwlock.h"

namespace vexsdk {

class EngineTable {
public:
    // Engines still in the table at process exit are not destroyed; only the slots are freed.
    static EngineTable& Instance();
    static qv_sdk::RwLock& Lock();

    bool IsValid(uint64_t handle) const;
    // Throws XInvalidHandle.
    Engine& Get(uint64_t handle) const;
    // The table owns the engine from then on; it records its handle.
    uint64_t Insert(std::unique_ptr<Engine> engine);
    // The engine of the slot, which is empty afterwards.
    std::unique_ptr<Engine> Remove(uint64_t handle);
    bool HasLiveEngine() const { return slots_.size() != free_; }

private:
    std::vector<Engine*> slots_;
    uint64_t free_ = 0;
};

}  // namespace vexsdk
