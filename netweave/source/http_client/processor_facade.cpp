/*
 * Builds the two long-lived objects behind HTTP requests: a facade that runs the request processor
 * as a task on its own pool, and a separate pool for callbacks. Requests pass through the facade
 * straight to the processor. The facade's members are built in declaration order, libraries first,
 * then curl, the processor and its pool, and are released in reverse, so curl's cleanup runs while
 * the TLS libraries are still held. Both objects call Finish on their pool before dropping it.
 */
#include "processor_facade.h"

#include <atomic>

#include "async_http_request_processor.h"
#include "http_trace.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/object_impl.h"
#include "oxa/rtl/service_strategy.h"
#include "ssl_loader/library_holders.h"

namespace netweave {

namespace {

constexpr char kFile[] = "netweave/source/http_client/processor_facade";
constexpr host::ThreadPoolSettings kProcessorPool{0, 1, -1, 0, 1};
constexpr host::ThreadPoolSettings kCallbackPool{0, 6, -1, 0, 1};

// CURLE_OK here means that the real initialisation runs; any other code is taken as its answer
// until CURLE_OK is stored again.
std::atomic<int> g_curl_init_failure{CURLE_OK};

// A null pointer behind a successful result code throws as well, so the caller gets a usable pool
// or an exception. Whoever keeps the pool must call Finish on it.
oxa::RefPtr<host::IThreadPool> NewPool(oxa::IServiceLocator* locator, const host::ThreadPoolSettings& settings) {
    oxa::RefPtr<host::IThreadPoolFactory> factory;
    const oxa::result_t rc = oxa::GetService(locator, factory);
    if (rc < 0) throw oxa::GetInterfaceException(host::IThreadPoolFactory::iid, kFile, __LINE__, rc);
    if (!factory) throw oxa::CheckFailedException(kFile, __LINE__);
    oxa::RefPtr<host::IThreadPool> pool;
    const oxa::result_t created = factory->CreatePool(&settings, 0, pool.Out());
    if (created < 0) throw oxa::CheckResultFailedException(kFile, __LINE__, created);
    if (!pool) throw oxa::CheckFailedException(kFile, __LINE__);
    return pool;
}

// curl's global state, held for the facade's life.
class CurlGlobal {
public:
    // Throwing from here means the destructor never runs, so curl_global_cleanup is called only
    // for an initialisation that succeeded.
    explicit CurlGlobal(oxa::ITracer* tracer) {
        const int forced = g_curl_init_failure.load();
        const CURLcode rc = forced != CURLE_OK ? static_cast<CURLcode>(forced) : curl_global_init(CURL_GLOBAL_ALL);
        if (rc != CURLE_OK) {
            http_trace::Line(tracer, 300, "httpcli\t", "Can not create HttpClientFactory: curl initialization failed with code ",
                             static_cast<int32_t>(rc));
            throw oxa::RuntimeError(kFile, __LINE__) << "Failed to initialize curl library";
        }
    }
    ~CurlGlobal() { curl_global_cleanup(); }
    CurlGlobal(const CurlGlobal&) = delete;
    CurlGlobal& operator=(const CurlGlobal&) = delete;
};

class ProcessorFacadeImpl : public oxa::ObjectRootEx<oxa::FullServiceStrategy>, public IHttpRequestProcessor {
public:
    using Interfaces = oxa::Interfaces<IHttpRequestProcessor>;

    explicit ProcessorFacadeImpl(oxa::IServiceLocator* locator)
        : ObjectRootEx(locator),
          curl_(GetTracer()),
          processor_(oxa::RefPtr<AsyncHttpRequestProcessor>::Adopt(new AsyncHttpRequestProcessor(locator))),
          pool_(NewPool(locator, kProcessorPool)) {
        // The processor is itself the task. If posting fails, the constructor throws and the
        // facade's destructor will not run, so the pool has to be finished here by hand.
        const oxa::result_t posted = pool_->Post(processor_.get(), nullptr);
        if (posted < 0) {
            pool_->Finish();
            throw oxa::CheckResultFailedException(kFile, __LINE__, posted);
        }
    }

    ~ProcessorFacadeImpl() {
        // The processor is told to stop before its pool is finished, because its task is what
        // occupies that pool.
        processor_->Stop();
        pool_->Finish();
    }

    void AddRequest(CURL* easy, IHttpRequestCompletion* sink) override { processor_->AddRequest(easy, sink); }
    void RemoveRequest(CURL* easy) override { processor_->RemoveRequest(easy); }

private:
    CryptoLibraryHolder crypto_;
    SslLibraryHolder ssl_;
    CurlGlobal curl_;
    oxa::RefPtr<AsyncHttpRequestProcessor> processor_;  // created with its one reference
    oxa::RefPtr<host::IThreadPool> pool_;
};

class CallbackPoolImpl : public oxa::ObjectRootEx<oxa::FullServiceStrategy>, public ICallbackPool {
public:
    using Interfaces = oxa::Interfaces<ICallbackPool>;

    explicit CallbackPoolImpl(oxa::IServiceLocator* locator)
        : ObjectRootEx(locator), pool_(NewPool(locator, kCallbackPool)) {}
    ~CallbackPoolImpl() { pool_->Finish(); }

    oxa::result_t Post(oxa::IRunnable* task, host::ITaskHandle** handle) override { return pool_->Post(task, handle); }

private:
    oxa::RefPtr<host::IThreadPool> pool_;
};

}  // namespace

IHttpRequestProcessor* NewProcessorFacade(oxa::IServiceLocator* locator) {
    return new oxa::Object<ProcessorFacadeImpl>(locator);
}

ICallbackPool* NewCallbackPool(oxa::IServiceLocator* locator) { return new oxa::Object<CallbackPoolImpl>(locator); }

void FailCurlInitializationForTesting(CURLcode code) { g_curl_init_failure.store(code); }

}  // namespace netweave
