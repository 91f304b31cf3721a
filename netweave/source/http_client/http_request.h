#pragma once

// One HTTP transfer: a configured curl easy handle queued to the processor facade, which collects
// headers, body and progress while it runs and ends with a result delivered to a waiting caller or,
// on the callback pool, to the caller's listener.

#include <string>

#include "async_http_request_processor.h"
#include "netweave/http_client_callbacks.h"
#include "netweave/http_client_records.h"
#include "oxa/system/file_io.h"
#include "processor_facade.h"
#include "server_certificates.h"

namespace netweave {

struct IHttpRequest : oxa::IObject {
    static constexpr oxa::iid_t iid = 0xef80ce2c;
    using base_interface = oxa::IObject;

    virtual oxa::result_t Wait() = 0;
    virtual oxa::result_t TimedWait(uint32_t milliseconds) = 0;
    virtual oxa::result_t Cancel() = 0;

protected:
    ~IHttpRequest() = default;
};

struct IHttpRequestProgress : oxa::IObject {
    static constexpr oxa::iid_t iid = 0xc3c28966;
    using base_interface = oxa::IObject;

    // 1 while the request is attached to its client, 0 after.
    virtual oxa::result_t GetProgress(HttpProgressInfo* out) = 0;

protected:
    ~IHttpRequestProgress() = default;
};

class HttpRequest;

// What a request needs of the client that made it.
class HttpRequestOwner {
public:
    virtual void RegisterRequest(HttpRequest* request) = 0;
    virtual void UnregisterRequest(HttpRequest* request) = 0;
    // The client's own proxy, used when no proxy settings provider was given.
    virtual void GetProxySettings(HttpProxySettings* out) = 0;

protected:
    ~HttpRequestOwner() = default;
};

namespace request_type {
inline constexpr uint32_t Get = 0, Post = 1, Put = 2, Delete = 3, Head = 4;
}

// What the client hands a new request; the request takes references on every interface.
struct HttpRequestSetup {
    HttpRequestOwner* client = nullptr;
    IHttpClient* handlerClient = nullptr;  // what the certificate handler is told
    uint32_t type = request_type::Get;
    oxa::u16string_t url;
    HttpRequestParams params;
    oxa::IIO* input = nullptr;
    oxa::IIO* output = nullptr;
    IHttpRequestListener* listener = nullptr;
    IHttpRequestProcessor* processor = nullptr;
    ICallbackPool* callbackPool = nullptr;
    IProxySettingsProvider* proxyProvider = nullptr;  // when given, it names the proxies to use
    std::string ciphers;
    DerBlobs caBlobs;
    bool keepConnections = true;
    ICertificateHandler* certificateHandler = nullptr;
};

// Throws what configuring meets (oxa::InvalidArgumentException "Invalid request type", a failing
// size query of the input stream); the result has one reference.
HttpRequest* NewHttpRequest(oxa::IServiceLocator* locator, const HttpRequestSetup& setup);

class HttpRequest : public IHttpRequest, public IHttpRequestProgress, public IHttpRequestCompletion {
public:
    // One object behind the three views.
    uint32_t AddRef() override = 0;
    uint32_t Release() override = 0;
    oxa::result_t QueryInterface(oxa::iid_t id, void** out) override = 0;

    // Registers with the client and queues the transfer; a refusal of the processor passes on.
    virtual void Start() = 0;
    virtual oxa::result_t GetResult() const = 0;
    virtual const HttpResponseParams& GetResponse() const = 0;
    // Forgets the client without calling it (the client is going).
    virtual void ClearClient() = 0;

protected:
    ~HttpRequest() = default;
};

}  // namespace netweave
