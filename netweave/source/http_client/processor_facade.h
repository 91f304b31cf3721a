#pragma once

// What an HTTP client factory holds while it lives: the facade, which keeps curl initialised and
// the TLS libraries bound and runs the one request processor on a thread of its own, and the pool
// on which requests run their callbacks.

#include <curl/curl.h>

#include "host/thread_pool_factory.h"
#include "oxa/rtl/object.h"

namespace netweave {

struct IHttpRequestCompletion;

struct IHttpRequestProcessor : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x1353b297;
    using base_interface = oxa::IObject;

    // Throws once the processor has stopped.
    virtual void AddRequest(CURL* easy, IHttpRequestCompletion* sink) = 0;
    virtual void RemoveRequest(CURL* easy) = 0;

protected:
    ~IHttpRequestProcessor() = default;
};

struct ICallbackPool : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x298c8ce6;
    using base_interface = oxa::IObject;

    virtual oxa::result_t Post(oxa::IRunnable* task, host::ITaskHandle** handle) = 0;

protected:
    ~ICallbackPool() = default;
};

// Each throws what its construction meets (a missing host service, curl's initialisation, the
// thread pool); the result has one reference.
IHttpRequestProcessor* NewProcessorFacade(oxa::IServiceLocator* locator);
ICallbackPool* NewCallbackPool(oxa::IServiceLocator* locator);

// Test seam: while set, curl's global initialisation answers this code instead of running.
void FailCurlInitializationForTesting(CURLcode code);

}  // namespace netweave
