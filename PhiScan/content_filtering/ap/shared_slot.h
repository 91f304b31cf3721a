#pragma once

// One shared pointer that threads swap and read. GCC 12's std::atomic<std::shared_ptr> locks
// through a bit of its own that ThreadSanitizer cannot see, so a plain mutex guards the pointer:
// uncontended, a load costs about as much, and the race checks stay meaningful.

#include <memory>
#include <mutex>

namespace ap {

template <typename T>
class SharedSlot {
public:
    explicit SharedSlot(std::shared_ptr<T> value) : value_(std::move(value)) {}
    SharedSlot(const SharedSlot&) = delete;
    SharedSlot& operator=(const SharedSlot&) = delete;

    std::shared_ptr<T> load() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    // The previous value is released outside the lock.
    void store(std::shared_ptr<T> value) {
        {
            std::lock_guard lock(mutex_);
            value_.swap(value);
        }
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> value_;
};

}  // namespace ap
