/*
 * Runs one pthread per object, with handle_ at 0 when there is none to join. A thread still
 * unjoined at destruction is detached and may outlive the object, so its argument must too.
 */
#include "DIdavo/Thread.h"

#include <errno.h>

#include "DIdavo/vex_log.h"

namespace mt {

thread_impl::~thread_impl() {
    if (handle_ != 0) pthread_detach(handle_);
}

bool thread_impl::thread_create(void* (*start)(void*), void* argument) {
    pthread_attr_t attributes;
    int rc = pthread_attr_init(&attributes);
    if (rc != 0) {
        vex_log_crit("thread_impl::thread_create: failed pthread_attr_init(), return code = %d", rc);
        return false;
    }
    if (stack_size_ != 0) {
        rc = pthread_attr_setstacksize(&attributes, stack_size_);
        // A refused stack size is only logged, and the thread starts with the default one.
        if (rc != 0)
            vex_log_error("thread_impl::thread_create: failed pthread_attr_setstacksize(%u), return code = %d",
                          stack_size_, rc);
    }
    pthread_t handle;
    rc = pthread_create(&handle, &attributes, start, argument);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        vex_log_crit("thread_impl::thread_create: failed pthread_create(), return code = %d", rc);
        return false;
    }
    // The new thread may already be running before this line.
    handle_ = handle;
    return true;
}

int thread_impl::join() {
    // pthread_join of a thread that is not there crashes inside glibc.
    if (handle_ == 0) return ESRCH;
    int rc = pthread_join(handle_, nullptr);
    // Cleared so that the destructor does not detach a joined thread.
    handle_ = 0;
    return rc;
}

}  // namespace mt
