#include <atomic>
#include <thread>

#include "oxa/rtl/module_lock.h"
#include "oxa/rtl/spin_lock.h"

namespace oxa {
namespace detail {

std::atomic<int32_t>& ModuleLiveObjectCount() {
    // Constant-initialised, so it is usable from any static constructor of the module.
    static constinit std::atomic<int32_t> count{0};
    return count;
}

namespace {
constinit std::atomic<int32_t> g_static_init_word{0};
constexpr int kImmediateTries = 4000;
}  // namespace

}  // namespace detail

StaticInitSpinLock::StaticInitSpinLock() {
    for (int tries = 0; detail::g_static_init_word.exchange(1, std::memory_order_seq_cst) != 0; ++tries) {
        if (tries >= detail::kImmediateTries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

StaticInitSpinLock::~StaticInitSpinLock() { detail::g_static_init_word.store(0, std::memory_order_seq_cst); }

}  // namespace oxa
