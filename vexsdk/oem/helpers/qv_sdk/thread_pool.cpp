/*
 * Puts a thread pool service, found through the locator, behind calls that throw on a failing
 * result code. The constructor creates the service, starts it and then adjusts three of its
 * settings, so a built pool is ready for tasks. A task's work goes through Task::Run, which turns
 * exceptions from Execute into trace lines.
 */
#include <exception>

#include "oem/helpers/qv_sdk/thread.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/factory_registry.h"
#include "oxa/rtl/trace.h"

namespace qv_sdk {
namespace {

constexpr char kTaskFailedPrefix[] = "Error in thread pool task: ";

// A function cannot see its caller's position, so file and line are passed in for the exception.
void Check(oxa::result_t code, const char* file, int line) {
    if (oxa::Failed(code)) throw oxa::CheckResultFailedException(file, line, code);
}

}  // namespace

ThreadPool::ThreadPool(oxa::IServiceLocator* locator, const ThreadPoolSettings& settings) : locator_(locator) {
    {
        // Registry and factory are needed just to create the service; the block releases both
        // before Start.
        oxa::RefPtr<oxa::IObjectFactoryRegistry> registry;
        Check(oxa::GetService(locator, registry), __FILE__, __LINE__);
        oxa::RefPtr<oxa::IObjectFactory> factory;
        Check(registry->GetFactory(kThreadPoolServiceClassId, factory.Out()), __FILE__, __LINE__);
        Check(factory->CreateInstance(locator, IThreadPoolService::iid, pool_.OutVoid()), __FILE__, __LINE__);
    }
    Check(pool_->Start(nullptr, nullptr), __FILE__, __LINE__);

    ThreadPoolServiceSettings record;
    // The record is read first so that the fields not set below go back unchanged.
    Check(pool_->GetSettings(&record), __FILE__, __LINE__);
    record.fields[6] = settings.first;
    record.fields[1] = settings.second;
    record.fields[7] = settings.third;
    const oxa::result_t written = pool_->SetSettings(&record);
    if (oxa::Failed(written)) {
        throw oxa::CheckResultFailedException(__FILE__, __LINE__, written) << "Error changing thread pool settings";
    }
}

void ThreadPool::AddTask(Task* task, uint64_t value) {
    const oxa::result_t code = pool_->AddTask(task, value);
    if (oxa::Failed(code)) {
        throw oxa::CheckResultFailedException(__FILE__, __LINE__, code) << "Error adding new task to thread pool";
    }
}

void ThreadPool::WaitTask(uint64_t id) { Check(pool_->WaitTask(id), __FILE__, __LINE__); }

void ThreadPool::CancelTask(uint64_t id) { Check(pool_->CancelTask(id), __FILE__, __LINE__); }

void ThreadPool::WaitAll() { Check(pool_->WaitAll(), __FILE__, __LINE__); }

void ThreadPool::CancelAll() { Check(pool_->CancelAll(), __FILE__, __LINE__); }

void ThreadPool::Task::Run() {
    try {
        Execute();
    } catch (...) {
        try {
            // Rethrowing inside the handler sorts the exception by type: a std::runtime_error with
            // "scan broke" is traced with that text after the prefix, while a thrown int goes to
            // the second handler.
            throw;
        } catch (const std::exception&) {
            oxa::TraceCurrentException(GetTracer(), oxa::trace_level::Error, kTaskFailedPrefix);
        } catch (...) {
            // Not a standard exception: there is no description to write.
            try {
                // Tracing may itself throw, and the empty handler below keeps that from leaving
                // Run.
                oxa::TraceRecord record(GetTracer(), oxa::trace_level::Error);
                oxa::TextFormatStream stream(record);
                stream << kTaskFailedPrefix << "unknown exception";
            } catch (...) {
            }
        }
    }
}

}  // namespace qv_sdk
