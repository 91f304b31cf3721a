#pragma once

#include <atomic>
#include <cstdint>

namespace oxa {
namespace detail {

// One counter per shared object: the framework is a hidden static library, so every module that
// links it gets a copy of its own.
std::atomic<int32_t>& ModuleLiveObjectCount();

// Counts its holder as a live object of the module for as long as it exists.
class ObjectModuleAutoLock {
public:
    ObjectModuleAutoLock() { ModuleLiveObjectCount().fetch_add(1, std::memory_order_seq_cst); }
    ObjectModuleAutoLock(const ObjectModuleAutoLock&) : ObjectModuleAutoLock() {}
    ObjectModuleAutoLock& operator=(const ObjectModuleAutoLock&) { return *this; }
    ~ObjectModuleAutoLock() { ModuleLiveObjectCount().fetch_sub(1, std::memory_order_seq_cst); }
};

}  // namespace detail

template <typename Impl>
using ObjectModuleAutoLockTyped = detail::ObjectModuleAutoLock;

// Whether any object, factory or light object of this module is still alive.
inline bool ModuleHasLiveObjects() { return detail::ModuleLiveObjectCount().load() != 0; }

}  // namespace oxa
