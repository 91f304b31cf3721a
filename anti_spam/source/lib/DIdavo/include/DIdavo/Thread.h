#pragma once

#include <pthread.h>
#include <stdint.h>

namespace mt {

// A joinable thread with a chosen stack size (0 keeps the system default). Destroying one that
// was started and not joined detaches it.
class thread_impl {
public:
    explicit thread_impl(uint32_t stack_size = 0) : stack_size_(stack_size) {}
    virtual ~thread_impl();
    thread_impl(const thread_impl&) = delete;
    thread_impl& operator=(const thread_impl&) = delete;

    // False, with a crit line logged, when the thread could not be started.
    bool thread_create(void* (*start)(void*), void* argument);
    // The pthread_join status; ESRCH when no thread is running.
    int join();

private:
    pthread_t handle_ = 0;
    uint32_t stack_size_;
};

}  // namespace mt
