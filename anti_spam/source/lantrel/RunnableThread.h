#pragma once

// The thread class of the transport, the compiler and the command processor: Start runs the
// module's Run on a new thread and waits until Run signals the start event.

#include <cstdint>

#include "DIdavo/Thread.h"
#include "sys_api/sys_api.h"

struct VEXAllocator;

namespace lantrel {

class IRunnable {
public:
    virtual ~IRunnable() = default;
    virtual int Start() = 0;
    virtual int Stop() = 0;
    virtual int Join() = 0;
    virtual void Run() = 0;
};

class RunnableThread : public IRunnable {
public:
    static constexpr uint32_t kStartWaitMs = 5000;

    // Throws VEXErrorException 3 when the factory or the event cannot be made.
    explicit RunnableThread(const VEXAllocator* allocator);
    ~RunnableThread() override;
    RunnableThread(const RunnableThread&) = delete;
    RunnableThread& operator=(const RunnableThread&) = delete;

    // The start event's wait: 0 signalled, 2 time-out, 3 interrupted, 1 system error. Throws
    // VEXErrorException 3 when the thread cannot be made.
    int Start() override;
    // Returns at once when no thread was started.
    int Join() override;

    // For tests: how long Start waits for the signal.
    void SetStartWaitMs(uint32_t ms) { start_wait_ms_ = ms; }

protected:
    // Run calls this once it has set itself up.
    void SignalStarted();

    const VEXAllocator* allocator_;

private:
    static void* ThreadEntry(void* self);

    mt::thread_impl* thread_ = nullptr;
    sys_api::ISysFactory* factory_ = nullptr;
    sys_api::IEvent* start_event_ = nullptr;
    uint32_t start_wait_ms_ = kStartWaitMs;
};

}  // namespace lantrel
