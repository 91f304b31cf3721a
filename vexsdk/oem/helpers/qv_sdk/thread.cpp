/*
 * Runs a Runnable on a pthread and lets its Thread object either join it or be destroyed while it
 * still runs. The new thread deletes the runnable after Run and marks the shared state finished;
 * destruction detaches a thread not yet joined and does not wait for it.
 */
#include "oem/helpers/qv_sdk/thread.h"

#include <pthread.h>

#include <atomic>
#include <memory>

#include "oem/helpers/qv_sdk/sync_event.h"
#include "system_error.h"

namespace qv_sdk {

// Shared by the thread and its Thread object; whichever lets go second frees it.
struct Thread::State {
    ConditionMutex condition;
    Runnable* runnable = nullptr;
    std::atomic<int32_t> both_hold{1};
    pthread_t id{};
    bool joinable = true;
    bool finished = false;
};

namespace {

void* ThreadRoutine(void* argument) {
    auto* state = static_cast<Thread::State*>(argument);
    state->runnable->Run();
    delete state->runnable;
    state->runnable = nullptr;
    state->condition.Lock();
    state->finished = true;
    state->condition.Broadcast();
    state->condition.Unlock();
    // both_hold starts at 1: the first exchange returns 1 and leaves the state, the second returns
    // 0 and deletes it.
    if (state->both_hold.exchange(0) == 0) delete state;
    return nullptr;
}

}  // namespace

void Thread::StartRunnable(Runnable* runnable) {
    std::unique_ptr<Runnable> owned(runnable);
    auto state = std::make_unique<State>();
    state->runnable = owned.get();
    const int error = pthread_create(&state->id, nullptr, ThreadRoutine, state.get());
    if (error != 0) detail::ThrowErrno(error, __FILE__, __LINE__);
    // The new thread owns the runnable by now and may already have deleted it, so the pointer is
    // just forgotten.
    owned.release();
    state_ = state.release();
}

void Thread::Join() {
    if (state_ == nullptr || !state_->joinable) return;
    const int error = pthread_join(state_->id, nullptr);
    // Cleared before the check can throw, so neither a later Join nor the destructor uses the id
    // again.
    state_->joinable = false;
    detail::CheckErrno(error, __FILE__, __LINE__);
}

Thread::~Thread() {
    if (state_ == nullptr) return;
    // Must come before the exchange, after which the thread may free the state that holds the id.
    if (state_->joinable) pthread_detach(state_->id);
    if (state_->both_hold.exchange(0) == 0) delete state_;
    state_ = nullptr;
}

}  // namespace qv_sdk
