#pragma once

// Performs every transfer of one processor facade on one thread, over one curl multi handle.

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "netweave/http_client_records.h"
#include "oxa/rtl/object.h"
#include "oxa/rtl/object_impl.h"
#include "oxa/rtl/service_strategy.h"

namespace netweave {

// A request's completion sink.
struct IHttpRequestCompletion : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x2e37edde;
    using base_interface = oxa::IObject;

    virtual oxa::result_t OnCompleted(oxa::result_t result, HttpResponseParams* response) = 0;

protected:
    ~IHttpRequestCompletion() = default;
};

// The result of a transfer from curl's code; `removed` marks one the processor took out unfinished.
oxa::result_t CurlCodeToResult(CURLcode code, bool removed);

class ManualResetEvent {
public:
    void Set();
    void Reset();
    void Wait();
    // False when the time passed first.
    bool WaitFor(uint32_t milliseconds);

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool set_ = false;
};

class AsyncHttpRequestProcessorImpl : public oxa::ObjectRootEx<oxa::FullServiceStrategy>, public oxa::IRunnable {
public:
    using Interfaces = oxa::Interfaces<oxa::IRunnable>;

    explicit AsyncHttpRequestProcessorImpl(oxa::IServiceLocator* locator);
    ~AsyncHttpRequestProcessorImpl();

    // Throws oxa::CheckFailedException once stopped. A handle curl refuses is completed at once.
    void AddRequest(CURL* easy, IHttpRequestCompletion* sink);
    // A handle still running is completed with 0x80000051; any other is left alone.
    void RemoveRequest(CURL* easy);
    // Returns once Run has ended and every pending transfer was completed as cancelled.
    void Stop();

    void Run() override;

private:
    // The running entry of `easy` taken out of the multi handle; its sink, or null. Lock held.
    IHttpRequestCompletion* Detach(CURL* easy);
    void PerformStep();
    void CancelAll();
    void CompleteRequest(CURL* easy, CURLcode code, bool removed, IHttpRequestCompletion* sink);
    void Wake();

    CURLM* multi_ = nullptr;
    std::vector<CURL*> running_;
    std::atomic<uint32_t> reimpersonate_{1};
    std::atomic<uint32_t> stop_{0};
    std::atomic<uint32_t> entering_{0};  // callers between their wake-up and the lock
    std::recursive_mutex lock_;
    ManualResetEvent wake_;
    ManualResetEvent finished_;
};

using AsyncHttpRequestProcessor = oxa::Object<AsyncHttpRequestProcessorImpl>;

}  // namespace netweave
