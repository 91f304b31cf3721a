/*
 * Runs HTTP transfers on one thread over a shared curl multi handle and reports each outcome to
 * its completion sink. Callers add and remove transfers under a lock that the thread also holds
 * while it performs and polls, so they first announce themselves and wake the poll. The running
 * list owns one sink reference per transfer; whoever detaches an entry completes it without the
 * lock and releases that reference. With no transfers the thread sleeps on an event. Stopping ends
 * the loop, cancels what is left and then lets the stopping caller go.
 */
#include "async_http_request_processor.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "http_trace.h"
#include "netweave/impersonation_services.h"
#include "oxa/rtl/exceptions.h"
#include "proxy_settings_provider/impersonation_helper.h"

namespace netweave {

namespace {

using http_trace::Id;
using http_trace::Line;

constexpr char kFile[] = "netweave/source/http_client/async_http_request_processor";
// The longest one poll may hold the lock when no socket activity or wake-up ends it sooner.
constexpr int kPollMilliseconds = 100;

// The request object whose sink this is, as the traces name it.
Id RequestId(IHttpRequestCompletion* sink) { return Id{sink}; }

}  // namespace

oxa::result_t CurlCodeToResult(CURLcode code, bool removed) {
    // Tested before the code, because cancelled transfers are passed in with CURLE_OK and would
    // otherwise count as successes.
    if (removed) return oxa::result::OperationCancelled;
    switch (code) {
        case CURLE_OK: return oxa::result::NoError;
        case CURLE_URL_MALFORMAT: return oxa::result::Code(0xa0010003);
        case CURLE_COULDNT_RESOLVE_PROXY: return oxa::result::Code(0xa0010004);
        case CURLE_COULDNT_RESOLVE_HOST: return oxa::result::Code(0xa0010005);
        case CURLE_COULDNT_CONNECT: return oxa::result::Code(0xa0010006);
        case CURLE_REMOTE_ACCESS_DENIED: return oxa::result::AccessDenied;
        case CURLE_OUT_OF_MEMORY: return oxa::result::OutOfMemory;
        case CURLE_OPERATION_TIMEDOUT: return oxa::result::Code(0x80000221);
        case CURLE_SSL_CONNECT_ERROR: return oxa::result::Code(0xa0010008);
        case CURLE_ABORTED_BY_CALLBACK: return oxa::result::MediaError;
        case CURLE_TOO_MANY_REDIRECTS: return oxa::result::Code(0xa0010007);
        case CURLE_PEER_FAILED_VERIFICATION: return oxa::result::Code(0xa0010002);
        case CURLE_SSL_CACERT_BADFILE: return oxa::result::Code(0xa0010001);
        default: return oxa::result::Unexpected;
    }
}

void ManualResetEvent::Set() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Changed under the mutex so that a waiter cannot test the old value, miss the
        // notification and then sleep.
        set_ = true;
    }
    condition_.notify_all();
}

void ManualResetEvent::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = false;
}

void ManualResetEvent::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers both an event set before the wait began and a spurious wake-up.
    condition_.wait(lock, [&] { return set_; });
}

bool ManualResetEvent::WaitFor(uint32_t milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return condition_.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return set_; });
}

AsyncHttpRequestProcessorImpl::AsyncHttpRequestProcessorImpl(oxa::IServiceLocator* locator)
    : ObjectRootEx(locator), multi_(curl_multi_init()) {
    if (!multi_) throw oxa::CheckFailedException(kFile, __LINE__);
    // Starts as finished so that Stop returns at once when Run was never entered; Run resets it on
    // entry.
    finished_.Set();
}

AsyncHttpRequestProcessorImpl::~AsyncHttpRequestProcessorImpl() { curl_multi_cleanup(multi_); }

void AsyncHttpRequestProcessorImpl::Wake() {
    // The one multi call another thread may make; it ends the processor's poll, which holds the lock.
    curl_multi_wakeup(multi_);
}

void AsyncHttpRequestProcessorImpl::AddRequest(CURL* easy, IHttpRequestCompletion* sink) {
    // Counted before the wake-up, so that the processing thread, once out of its poll, sees a
    // caller waiting and yields the lock instead of polling again.
    entering_.fetch_add(1);
    Wake();
    CURLMcode added;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        entering_.fetch_sub(1);
        // Checked under the lock, which CancelAll also takes after the stop flag is set: a
        // transfer is either queued in time to be cancelled there or refused here.
        if (stop_.load()) throw oxa::CheckFailedException(kFile, __LINE__);
        added = curl_multi_add_handle(multi_, easy);
        if (added == CURLM_OK) {
            // This reference belongs to the running entry. It and the private pointer are set
            // before the lock is released, so the processing thread cannot finish the transfer
            // without finding its sink.
            sink->AddRef();
            curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(sink));
            running_.push_back(easy);
            // Only the step from none to one needs the signal; the event then stays set until
            // Detach empties the list.
            if (running_.size() == 1) wake_.Set();
            return;
        }
    }
    // A handle the multi handle refused would never complete: it completes here, at once.
    HttpResponseParams response;
    Line(GetTracer(), 300, "httpcli\tReq ", RequestId(sink), ": the transfer could not be queued: ",
         static_cast<int32_t>(added));
    // The sink is called without the lock and no reference was taken for it. What it throws is
    // traced and does not reach the caller.
    try {
        sink->OnCompleted(added == CURLM_OUT_OF_MEMORY ? oxa::result::OutOfMemory : oxa::result::Unexpected,
                          &response);
    } catch (...) {
        oxa::TraceCurrentException(GetTracer(), 300, "httpcli\t");
    }
}

// `easy` must be in the running list, since the erase relies on finding it. The reference taken by
// AddRequest passes to the caller, who has to release it after completion.
IHttpRequestCompletion* AsyncHttpRequestProcessorImpl::Detach(CURL* easy) {
    curl_multi_remove_handle(multi_, easy);
    running_.erase(std::find(running_.begin(), running_.end(), easy));
    if (running_.empty()) {
        // With the last transfer gone, the next batch starts under a renewed impersonation, and
        // the reset event puts the thread to sleep until then.
        reimpersonate_.exchange(1);
        wake_.Reset();
    }
    void* sink = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &sink);
    // The easy handle outlives this entry, so it must not keep pointing at a sink that may soon be
    // released.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, nullptr);
    return static_cast<IHttpRequestCompletion*>(sink);
}

void AsyncHttpRequestProcessorImpl::RemoveRequest(CURL* easy) {
    entering_.fetch_add(1);
    Wake();
    IHttpRequestCompletion* sink = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        entering_.fetch_sub(1);
        // A transfer the processing thread has already detached is no longer listed, so it is not
        // completed a second time.
        if (std::find(running_.begin(), running_.end(), easy) == running_.end()) return;
        sink = Detach(easy);
    }
    if (sink) {
        CompleteRequest(easy, CURLE_OK, true, sink);
        sink->Release();
    }
}

// The flag is raised before both wake-ups, so a thread leaving either the poll or the idle wait
// finds it set. Must not be called from a sink running on the processing thread: it would wait for
// a Run that cannot end.
void AsyncHttpRequestProcessorImpl::Stop() {
    stop_.exchange(1);
    Wake();
    wake_.Set();
    finished_.Wait();
}

void AsyncHttpRequestProcessorImpl::Run() {
    finished_.Reset();
    oxa::ITracer* tracer = GetTracer();
    Line(tracer, 600, "httpcli\tAsynchronous HTTP processing thread started");
    oxa::RefPtr<IUserImpersonator> impersonator;
    oxa::RefPtr<ITokenProvider> tokens;
    oxa::result_t query = oxa::GetService(GetServiceLocator(), impersonator);
    // The token provider is only the fallback for a host without an impersonator. If neither is
    // found, the loop runs without impersonating.
    if (query == oxa::result::InterfaceNotSupported) query = oxa::GetService(GetServiceLocator(), tokens);
    Line(tracer, 600, query >= 0 ? "httpcli\tToken provider is available" : "httpcli\tToken provider is not available");
    {
        ImpersonationHelper impersonation(tracer, impersonator.get(), tokens.get());
        while (!stop_.load()) {
            wake_.Wait();
            // The flag starts at 1 and returns to 1 when the running list empties, so the identity
            // is renewed per batch of transfers, not per step.
            if (reimpersonate_.load() && (impersonator || tokens) && !stop_.load()) {
                reimpersonate_.exchange(0);
                if (impersonation.impersonated()) impersonation.Revert();
                // A failure is traced and the transfers go on. The flag is already cleared, so the
                // next attempt waits until the list has emptied again.
                if (impersonation.Impersonate() < 0) {
                    Line(tracer, 300, "httpcli\tAsynchronous HTTP processing thread failed to imperonate");
                } else {
                    Line(tracer, 700, "httpcli\tAsynchronous HTTP processing thread has been successfully impersonated");
                }
            } else {
                Line(tracer, 900, "httpcli\ttick");
            }
            PerformStep();
            if (stop_.load()) break;
            std::unique_lock<std::recursive_mutex> guard(lock_);
            if (entering_.load() > 0) {
                // The lock is not fair: polling now would keep a caller that was woken out of it
                // for a whole poll.
                guard.unlock();
                std::this_thread::yield();
                continue;
            }
            // The lock stays held during the poll, which is why callers have to wake it before
            // they try to enter.
            const CURLMcode polled = curl_multi_poll(multi_, nullptr, 0, kPollMilliseconds, nullptr);
            if (polled != CURLM_OK) {
                Line(tracer, 600, "httpcli\tSelection on sockets failed; additional error code: ",
                     static_cast<int32_t>(polled), ". There are ", running_.size(),
                     " handles in AsyncHttpRequestProcessor");
            }
        }
        // Runs before finished_ is set, so Stop does not return while listed transfers still await
        // their completion.
        CancelAll();
        Line(tracer, 600, "httpcli\tAsynchronous HTTP processing thread finished");
        if (impersonation.impersonated()) impersonation.RevertToSelf();
    }
    finished_.Set();
}

// Performs pending work once and then hands out the finished transfers. It goes round again only
// if curl asks for another call while transfers are still running.
void AsyncHttpRequestProcessorImpl::PerformStep() {
    for (;;) {
        if (stop_.load()) return;
        std::unique_lock<std::recursive_mutex> guard(lock_);
        int still_running = 0;
        const CURLMcode performed = curl_multi_perform(multi_, &still_running);
        int left = 0;
        while (!stop_.load()) {
            CURLMsg* message = curl_multi_info_read(multi_, &left);
            if (!message) break;
            if (message->msg != CURLMSG_DONE) continue;
            CURL* easy = message->easy_handle;
            // The result is copied first because Detach removes the handle, after which curl's
            // message is no longer valid.
            const CURLcode code = message->data.result;
            IHttpRequestCompletion* sink = Detach(easy);
            // The sink runs without the lock, so other threads can add or remove transfers while
            // it works.
            guard.unlock();
            CompleteRequest(easy, code, false, sink);
            if (sink) sink->Release();
            guard.lock();
        }
        if (performed != CURLM_CALL_MULTI_PERFORM || still_running == 0) return;
    }
}

void AsyncHttpRequestProcessorImpl::CancelAll() {
    std::unique_lock<std::recursive_mutex> guard(lock_);
    // The list is tested afresh each time, since another thread may have removed entries while the
    // lock was free for the completion.
    while (!running_.empty()) {
        CURL* easy = running_.back();
        IHttpRequestCompletion* sink = Detach(easy);
        guard.unlock();
        CompleteRequest(easy, CURLE_OK, true, sink);
        if (sink) sink->Release();
        guard.lock();
    }
}

// Builds the response from what the easy handle still knows after its removal and calls the sink.
// The response is a local object, so the sink has to take what it needs before returning.
void AsyncHttpRequestProcessorImpl::CompleteRequest(CURL* easy, CURLcode code, bool removed,
                                                   IHttpRequestCompletion* sink) {
    oxa::ITracer* tracer = GetTracer();
    try {
        HttpResponseParams response;
        char* address = nullptr;
        const CURLcode got = curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &address);
        if (got != CURLE_OK) {
            Line(tracer, 300, "httpcli\tReq ", RequestId(sink), ": can't get server IP address: ",
                 static_cast<int32_t>(got));
        } else {
            Line(tracer, 800, "httpcli\tReq ", RequestId(sink), ": server IP address: ", address ? address : "");
            if (address) response.ServerAddress = oxa::string_t(address);
        }
        long status = 0;
        // A proxy that refuses CONNECT shows up as a receive error. With a CONNECT status of 407
        // the sink gets NoError and StatusCode 407; with 200 the transfer remains a failure,
        // though the status is still passed on.
        if (!removed && code == CURLE_RECV_ERROR) {
            curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &status);
            response.StatusCode = static_cast<uint16_t>(status);
            if (status >= 400 && status <= 599) {
                Line(tracer, 700, "httpcli\tReq ", RequestId(sink),
                     ": special case for CURLE_RECV_ERROR & HTTP 4XX/5XX after CONNECT; code = ", status);
                code = CURLE_OK;
            }
        } else if (!removed && code == CURLE_OK) {
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            response.StatusCode = static_cast<uint16_t>(status);
        }
        // The throw is caught below, so a transfer without a sink ends as a trace entry.
        if (!sink) throw oxa::CheckFailedException(kFile, __LINE__);
        if (removed || code != CURLE_OK) {
            // For a removed transfer the trace shows CURLE_NO_CONNECTION_AVAILABLE as a marker,
            // while the sink receives OperationCancelled.
            Line(tracer, 700, "httpcli\tReq ", RequestId(sink), " curl returned: ",
                 static_cast<int32_t>(removed ? CURLE_NO_CONNECTION_AVAILABLE : code));
            sink->OnCompleted(CurlCodeToResult(code, removed), &response);
            return;
        }
        char* type = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) {
            response.DataContentType = oxa::string_t(type);
        }
        Line(tracer, 700, "httpcli\tReq ", RequestId(sink), " curl returned Ok: ", response.StatusCode);
        sink->OnCompleted(oxa::result::NoError, &response);
    } catch (...) {
        // Exceptions stop here, the sink's own included, so the processing thread survives and the
        // caller still reaches its Release.
        oxa::TraceCurrentException(tracer, 300, "httpcli\t");
    }
}

}  // namespace netweave
