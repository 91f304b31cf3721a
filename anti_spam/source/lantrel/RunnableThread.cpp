/*
 * Runs a derived class's Run on its own thread. Start creates the thread and waits for the event
 * that Run sets through SignalStarted; Join waits for Run to return, so the derived Stop has to
 * make it end first.
 */
#include "lantrel/RunnableThread.h"

#include <utility>

#include "DIdavo/VexMemory.h"
#include "DIdavo/vex_log.h"
#include "sys_api/sys_factory.h"

namespace lantrel {

RunnableThread::RunnableThread(const VEXAllocator* allocator) : allocator_(allocator) {
    factory_ = sys_api::CreateSysFactory(allocator);
    try {
        factory_->CreateEvent(start_event_);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the factory is
        // released here.
        vex::Delete(allocator_, std::exchange(factory_, nullptr));
        throw;
    }
}

RunnableThread::~RunnableThread() {
    // The event must go back before its factory is deleted.
    factory_->DestroyEvent(start_event_);
    vex::Delete(allocator_, std::exchange(factory_, nullptr));
    vex::Delete(allocator_, std::exchange(thread_, nullptr));
}

void* RunnableThread::ThreadEntry(void* self) {
    // Nothing may leave a thread body: an escaping exception would end the process.
    try {
        static_cast<RunnableThread*>(self)->Run();
    } catch (const VEXErrorException& e) {
        vex_log_error("Lantrel: thread ended by an exception: %hs", e.what());
    } catch (const std::exception& e) {
        vex_log_error("Lantrel: thread ended by an exception: %hs", e.what());
    } catch (...) {
        vex_log_error("Lantrel: thread ended by an unknown exception");
    }
    return nullptr;
}

int RunnableThread::Start() {
    mt::thread_impl* thread = vex::NewOrThrow<mt::thread_impl>(allocator_, 0u);
    if (!thread->thread_create(&RunnableThread::ThreadEntry, this)) {
        vex::Delete(allocator_, thread);
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
    // The old thread object is replaced only once the new thread exists, so a failed creation
    // leaves it in place.
    vex::Delete(allocator_, std::exchange(thread_, thread));
    // A time-out does not end the new thread: it still needs Stop and Join.
    return start_event_->Wait(start_wait_ms_);
}

int RunnableThread::Join() {
    if (thread_ != nullptr) {
        thread_->join();
    }
    return 0;
}

void RunnableThread::SignalStarted() {
    start_event_->Set();
}

}  // namespace lantrel
