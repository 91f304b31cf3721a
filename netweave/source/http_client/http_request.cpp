/*
 * Builds a curl easy handle from a request setup, queues it and carries the outcome back to a
 * waiter or a listener. The constructor picks the proxy and then sets the curl options, which
 * point curl at the request's own members and streams. Start registers with the client and hands
 * the handle to the processor; OnCompleted stores the result and leads through Finish to Complete,
 * directly or by a task on the callback pool. Complete sets done_, on which Wait, TimedWait and
 * Cancel depend. state_ guards the progress, the client pointer and the pending task, and Start
 * and Cancel release it before they call the processor.
 */
#include "http_request.h"

#include <memory>
#include <mutex>

#include "curl_proxy.h"
#include "http_request_callbacks.h"
#include "http_trace.h"
#include "oxa/rtl/conversion.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/object_impl.h"
#include "oxa/rtl/service_strategy.h"

namespace netweave {

namespace {

using http_trace::Code;
using http_trace::Id;
using http_trace::Line;

constexpr char kFile[] = "netweave/source/http_client/http_request";
// With this value redirects are followed but CURLOPT_MAXREDIRS is left alone, so libcurl's own
// default applies.
constexpr uint16_t kNoRedirectLimit = 0xffff;
// Together with the next constant: curl ends the transfer with a timeout when it stays below 1
// byte a second for 30 seconds.
constexpr long kLowSpeedSeconds = 30;
constexpr long kLowSpeedBytes = 1;

const char* MethodName(uint32_t type) {
    switch (type) {
        case request_type::Get: return "HTTP GET";
        case request_type::Post: return "HTTP POST";
        case request_type::Put: return "HTTP PUT";
        case request_type::Delete: return "HTTP DELETE";
        case request_type::Head: return "HTTP HEAD";
        default: return "UNKNOWN";
    }
}

std::string Utf8(const oxa::u16string_t& text) {
    std::string out;
    oxa::Utf16ToUtf8Converter::Convert(text.data(), text.data() + text.size(), out);
    return out;
}

// Copies the bytes as they are, without converting an encoding, unlike Utf8.
std::string Narrow(const oxa::string_t& text) { return std::string(text.c_str(), text.size()); }

// The size becomes the announced body length of a POST or PUT; a failing query throws, which ends
// the construction of the request.
uint64_t StreamSize(oxa::IIO* stream) {
    if (!stream) return 0;  // a POST or PUT without a body sends an empty one
    uint64_t size = 0;
    const oxa::result_t rc = stream->GetSize(&size);
    if (rc < 0) throw oxa::CheckResultFailedException(kFile, __LINE__, rc);
    return size;
}

class HttpRequestImpl;

// Runs one operation of a request on the callback pool.
class RequestCallbackTask : public oxa::SimpleObjectBase<oxa::NoServiceStrategy, oxa::IRunnable> {
public:
    using Operation = void (HttpRequestImpl::*)();
    RequestCallbackTask(HttpRequestImpl* request, Operation operation);
    ~RequestCallbackTask() override;
    void Run() override;

private:
    // A raw pointer, but a counted one: the constructor adds a reference and the destructor gives
    // it back.
    HttpRequestImpl* request_;
    Operation operation_;
};

// One instance serves one transfer: once Complete has run, the streams, the listener and the
// client pointer are gone.
class HttpRequestImpl : public oxa::ObjectRootEx<oxa::FullServiceStrategy>, public HttpRequest {
public:
    using Interfaces = oxa::Interfaces<IHttpRequest, IHttpRequestProgress, IHttpRequestCompletion>;

    HttpRequestImpl(oxa::IServiceLocator* locator, const HttpRequestSetup& setup)
        : ObjectRootEx(locator),
          client_(setup.client),
          handlerClient_(setup.handlerClient),
          type_(setup.type),
          url_(setup.url),
          params_(setup.params),
          input_(setup.input),
          output_(setup.output),
          listener_(setup.listener),
          handler_(setup.certificateHandler),
          processor_(setup.processor),
          pool_(setup.callbackPool),
          proxyProvider_(setup.proxyProvider),
          ciphers_(setup.ciphers),
          keepConnections_(setup.keepConnections) {
        verification_.blobs = setup.caBlobs;
        Line(GetTracer(), 600, "httpcli\tNew request (Req ", Id{this}, "): ", MethodName(type_), " \"", url_,
             "\" [hdrs: ", params_.HeaderFields.size(), ", timeouts: ", params_.ConnectionTimeOut, "/",
             params_.RequestTimeOut, ", redirs: ", params_.MaximumRedirectsCount,
             ", auth: ", params_.AuthorizationSettings.empty() ? "no" : "yes", ", certpath: \"",
             params_.SslCerificatesFile, "\"], IOs: ", Id{input_.get()}, "/", Id{output_.get()},
             ", ciphers: ", ciphers_.c_str(), ", cert-hndl ", handler_ ? "" : "not ", "set", ", ca blobs: ",
             verification_.blobs.size());
        info_.Url = url_;
        info_.RequestType = type_;
        info_.RequestParams.CopyFrom(&params_, FindRecordDescription(record_ids::HttpRequestParams), GetAllocator());
        // Must precede Configure, which applies proxy_ to the handle.
        ChooseFirstProxy();
        easy_.reset(curl_easy_init());
        if (!easy_) throw oxa::CheckFailedException(kFile, __LINE__);
        Configure();
        // Rewound because the announced length is the size of the whole stream, wherever the
        // caller left its position. The output is emptied so that no older content stays behind
        // the new body.
        if (input_) input_->Seek(0, 0, nullptr);
        if (output_) {
            output_->SetSize(0);
            output_->Seek(0, 0, nullptr);
        }
    }

    void Start() override {
        oxa::RefPtr<IHttpRequestProcessor> processor;
        {
            std::lock_guard<std::recursive_mutex> lock(state_);
            // Registered before queueing, since the completion may come on another thread before
            // AddRequest returns, and Complete then unregisters the request.
            if (client_) client_->RegisterRequest(this);
            processor = processor_;
        }
        // The processor's thread takes this request's lock in its callbacks while it holds its own,
        // so this request never holds its lock while it waits for the processor's.
        try {
            if (processor) processor->AddRequest(easy_.get(), this);
        } catch (...) {
            // A refused request will not complete, so the registration is undone here before the
            // exception goes on to the caller.
            std::lock_guard<std::recursive_mutex> lock(state_);
            DetachFromClient();
            throw;
        }
    }

    // Reads 0 until OnCompleted stores a value, so a caller has to wait first to tell success from
    // a transfer still running.
    oxa::result_t GetResult() const override { return result_.load(); }
    // Hands out the member itself without a lock; curl's header callback writes to it during the
    // transfer, so read it only after completion.
    const HttpResponseParams& GetResponse() const override { return response_; }
    void ClearClient() override {
        std::lock_guard<std::recursive_mutex> lock(state_);
        client_ = nullptr;
    }

    // The header fields are not copied from `response`, because CollectResponseHeader has already
    // put them in response_. `response` must be non-null when the result is not negative; on
    // failure it is not touched. Exceptions are traced and do not reach the processor.
    oxa::result_t OnCompleted(oxa::result_t result, HttpResponseParams* response) override {
        std::lock_guard<std::recursive_mutex> lock(state_);
        try {
            result_.store(result);
            if (result >= 0) {
                response_.DataContentType = response->DataContentType;
                response_.StatusCode = response->StatusCode;
                // Through a proxy the address curl saw is the proxy's.
                if (proxies_.empty() && clientProxy_.Host.empty()) {
                    response_.ServerAddress = response->ServerAddress;
                } else {
                    response_.ServerAddress = oxa::string_t();
                }
            }
            Finish();
        } catch (...) {
            oxa::TraceCurrentException(GetTracer(), 300, "httpcli\t");
        }
        return oxa::result::NoError;
    }

    // Waits in two stages: first for done_, then for the pool task that ran the listener, because
    // that task sets done_ from inside and is still returning at that moment. The return value
    // tells only whether the waiting worked; the outcome of the transfer is in GetResult.
    oxa::result_t Wait() override {
        done_.Wait();
        oxa::RefPtr<host::ITaskHandle> task = PendingTask();
        if (task) {
            // wait_ lets one thread at a time wait on the task handle. state_ would not do here,
            // since the task needs it to finish.
            std::lock_guard<std::recursive_mutex> lock(wait_);
            const oxa::result_t rc = task->Wait();
            if (rc < 0) return rc;
        }
        return oxa::result::NoError;
    }

    // The limit applies to each of the two stages by itself: with 1000, up to 1000 ms for done_
    // and then up to 1000 ms for the task.
    oxa::result_t TimedWait(uint32_t milliseconds) override {
        if (!done_.WaitFor(milliseconds)) return oxa::result::Code(0x80000221);
        oxa::RefPtr<host::ITaskHandle> task = PendingTask();
        if (task) {
            std::lock_guard<std::recursive_mutex> lock(wait_);
            const oxa::result_t rc = task->TimedWait(milliseconds);
            if (rc < 0) return rc;
        }
        return oxa::result::NoError;
    }

    oxa::result_t Cancel() override {
        oxa::RefPtr<IHttpRequestProcessor> processor;
        {
            std::lock_guard<std::recursive_mutex> lock(state_);
            // Moved out so that a second Cancel finds it empty and goes straight to the waiting.
            processor = std::move(processor_);
        }
        if (processor) {
            Line(GetTracer(), 600, "httpcli\tReq ", Id{this}, ": cancel");
            // Called without state_, because the processor's thread may be inside a callback that
            // wants that lock.
            processor->RemoveRequest(easy_.get());
        }
        Wait();
        oxa::RefPtr<ICallbackPool> pool;
        {
            std::lock_guard<std::recursive_mutex> lock(state_);
            pending_.Reset();
            // Taken into a local declared outside the block, so the pool's reference is dropped
            // after state_ is released. This comes after Wait, as Finish still needs the pool to
            // post the listener's task.
            pool = std::move(pool_);
        }
        return oxa::result::NoError;
    }

    oxa::result_t GetProgress(HttpProgressInfo* out) override {
        std::lock_guard<std::recursive_mutex> lock(state_);
        *out = progress_;
        return client_ ? 1 : 0;
    }

    // Runs on the callback pool, with state_ held during the listener's call. The output stream is
    // still attached when OnSuccess gets it; Complete drops it afterwards.
    void NotifyListener() {
        std::lock_guard<std::recursive_mutex> lock(state_);
        try {
            const oxa::result_t result = result_.load();
            if (result < 0) {
                listener_->OnFailure(info_, result);
            } else {
                listener_->OnSuccess(info_, response_, output_.get());
            }
        } catch (...) {
            // The request completes all the same, so that waiting and cancelling return.
            oxa::TraceCurrentException(GetTracer(), 300, "httpcli\t");
        }
        Complete();
    }

    // Static to fit curl's C callback; the request comes back through CURLOPT_XFERINFODATA. All
    // four numbers change under one lock, so GetProgress sees a matching set. curl passes 0 for a
    // total it does not know, and any return value but 0 would abort the transfer.
    static int Progress(void* request, curl_off_t downTotal, curl_off_t downNow, curl_off_t upTotal, curl_off_t upNow) {
        auto* self = static_cast<HttpRequestImpl*>(request);
        std::lock_guard<std::recursive_mutex> lock(self->state_);
        self->progress_.UploadFullSize = static_cast<uint64_t>(upTotal);
        self->progress_.UploadProcessedSize = static_cast<uint64_t>(upNow);
        self->progress_.DownloadFullSize = static_cast<uint64_t>(downTotal);
        self->progress_.DownloadCurrentSize = static_cast<uint64_t>(downNow);
        return 0;
    }

private:
    // curl copies the strings it is given, so temporaries are fine for them. It keeps only the
    // pointers to the header list, the streams, response_, verification_ and this object, so these
    // must stay in place for as long as the transfer can run.
    void Configure() {
        const std::string url = Utf8(url_);
        curl_easy_setopt(easy_.get(), CURLOPT_URL, url.c_str());
        switch (type_) {
            case request_type::Get: break;
            case request_type::Post:
                curl_easy_setopt(easy_.get(), CURLOPT_POST, 1L);
                // Null fields make curl fetch the body through the read callback. POSTREDIR keeps
                // the method a POST after a 301 or 302, where curl would otherwise switch to GET;
                // a 303 still switches.
                curl_easy_setopt(easy_.get(), CURLOPT_POSTFIELDS, nullptr);
                curl_easy_setopt(easy_.get(), CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_301 | CURL_REDIR_POST_302));
                curl_easy_setopt(easy_.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(StreamSize(input_.get())));
                break;
            case request_type::Put:
                // UPLOAD makes curl send a PUT, with its body from the read callback.
                curl_easy_setopt(easy_.get(), CURLOPT_UPLOAD, 1L);
                curl_easy_setopt(easy_.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(StreamSize(input_.get())));
                break;
            // Only the method word changes: underneath it is a GET, so an input stream is not
            // sent.
            case request_type::Delete: curl_easy_setopt(easy_.get(), CURLOPT_CUSTOMREQUEST, "DELETE"); break;
            case request_type::Head: curl_easy_setopt(easy_.get(), CURLOPT_NOBODY, 1L); break;
            default: throw oxa::InvalidArgumentException(kFile, __LINE__) << "Invalid request type";
        }
        for (const HttpHeaderItem& item : params_.HeaderFields) {
            // An empty value gives "Name: ", which curl takes as an order to leave that header
            // out, even one it would add itself.
            const std::string line = Narrow(item.Name) + ": " + Narrow(item.Value);
            // On failure the old list is untouched and headers_ still owns it. On success append
            // returns the head, which is the same pointer from the second item on, so headers_ has
            // to let go before the reset or it would free the list it is about to hold.
            curl_slist* grown = curl_slist_append(headers_.get(), line.c_str());
            if (!grown) throw std::bad_alloc();
            headers_.release();
            headers_.reset(grown);
        }
        if (headers_) curl_easy_setopt(easy_.get(), CURLOPT_HTTPHEADER, headers_.get());
        const uint16_t redirects = params_.MaximumRedirectsCount;
        // For example, 0 returns the redirect response itself, 5 follows up to five, and 0xffff
        // follows without a limit set here.
        curl_easy_setopt(easy_.get(), CURLOPT_FOLLOWLOCATION, redirects != 0 ? 1L : 0L);
        if (redirects != 0 && redirects != kNoRedirectLimit) curl_easy_setopt(easy_.get(), CURLOPT_MAXREDIRS, static_cast<long>(redirects));
        ConfigureAuthentication();
        ApplyProxy(easy_.get(), proxy_);
        // 7.88 would negotiate HTTP/2 by ALPN, whose status lines the header rule does not know.
        curl_easy_setopt(easy_.get(), CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(easy_.get(), CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1));
        const bool hasFile = !params_.SslCerificatesFile.empty();
        if (hasFile) curl_easy_setopt(easy_.get(), CURLOPT_CAINFO, Utf8(params_.SslCerificatesFile).c_str());
        const TlsOptions tls = ChooseTlsOptions(static_cast<bool>(handler_), !verification_.blobs.empty(), hasFile);
        curl_easy_setopt(easy_.get(), CURLOPT_SSL_VERIFYPEER, tls.verifyPeer);
        curl_easy_setopt(easy_.get(), CURLOPT_SSL_VERIFYHOST, tls.verifyHost);
        if (!ciphers_.empty()) curl_easy_setopt(easy_.get(), CURLOPT_SSL_CIPHER_LIST, ciphers_.c_str());
        // Set even without an input, because curl's default would read from standard input, while
        // ReadRequestBody ends the body at once on a null stream.
        curl_easy_setopt(easy_.get(), CURLOPT_READFUNCTION, ReadRequestBody);
        curl_easy_setopt(easy_.get(), CURLOPT_READDATA, static_cast<void*>(input_.get()));
        if (input_) {
            // Lets curl rewind the body when it has to send it again, as after a redirect or an
            // authentication round.
            curl_easy_setopt(easy_.get(), CURLOPT_SEEKFUNCTION, SeekRequestBody);
            curl_easy_setopt(easy_.get(), CURLOPT_SEEKDATA, static_cast<void*>(input_.get()));
        }
        curl_easy_setopt(easy_.get(), CURLOPT_HEADERFUNCTION, CollectResponseHeader);
        curl_easy_setopt(easy_.get(), CURLOPT_HEADERDATA, static_cast<void*>(&response_));
        curl_easy_setopt(easy_.get(), CURLOPT_WRITEFUNCTION, WriteResponseBody);
        curl_easy_setopt(easy_.get(), CURLOPT_WRITEDATA, static_cast<void*>(output_.get()));
        curl_easy_setopt(easy_.get(), CURLOPT_XFERINFOFUNCTION, Progress);
        curl_easy_setopt(easy_.get(), CURLOPT_XFERINFODATA, static_cast<void*>(this));
        // curl leaves the progress callback uncalled unless this option is turned off.
        curl_easy_setopt(easy_.get(), CURLOPT_NOPROGRESS, 0L);
        // Without context flags the TLS context callback is not installed. The pointers set here
        // are plain ones, kept valid by handler_ and by info_ living in the same object.
        if (tls.contextFlags) {
            verification_.handler = handler_.get();
            verification_.client = handlerClient_;
            verification_.request = &info_;
            verification_.requestId = this;
            verification_.tracer = GetTracer();
            verification_.contextFlags = tls.contextFlags;
            curl_easy_setopt(easy_.get(), CURLOPT_SSL_CTX_FUNCTION, PrepareTlsContext);
            curl_easy_setopt(easy_.get(), CURLOPT_SSL_CTX_DATA, static_cast<void*>(&verification_));
        }
        if (!keepConnections_) curl_easy_setopt(easy_.get(), CURLOPT_FORBID_REUSE, 1L);
        // The debug callback is called only in verbose mode.
        curl_easy_setopt(easy_.get(), CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(easy_.get(), CURLOPT_DEBUGFUNCTION, TraceCurlDebug);
        curl_easy_setopt(easy_.get(), CURLOPT_DEBUGDATA, static_cast<void*>(GetTracer()));
        curl_easy_setopt(easy_.get(), CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
        curl_easy_setopt(easy_.get(), CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
    }

    // A settings provider takes precedence: when there is one, the client's own proxy is not asked
    // for, even if the look-up fails. A failure is only traced, and with an empty list proxy_
    // keeps its initial value.
    void ChooseFirstProxy() {
        if (proxyProvider_) {
            const oxa::result_t rc = proxyProvider_->GetProxy(url_, proxy_type::HTTP, params_.RequestTimeOut, &proxies_);
            if (rc < 0) Line(GetTracer(), 500, "httpcli\tReq ", Id{this}, ": ResolveProxy failed: ", Code{rc});
            if (currentProxy_ < proxies_.size()) proxy_ = MakeCurlProxy(proxies_[currentProxy_]);
        } else {
            if (client_) client_->GetProxySettings(&clientProxy_);
            proxy_ = MakeCurlProxy(clientProxy_);
        }
        Line(GetTracer(), 700, "httpcli\tReq ", Id{this}, ": using proxy: ", proxy_);
    }

    // The record's type id chooses the scheme, and an empty record sets none. Basic passes its
    // strings on as bytes, while NTLM and Negotiate convert theirs from UTF-16 to UTF-8.
    void ConfigureAuthentication() {
        const RecordRef& auth = params_.AuthorizationSettings;
        if (auth.empty()) return;
        const void* record = auth.record;
        switch (auth.type_id()) {
            case record_ids::HttpProxyBasicAuthorization: {
                const auto& basic = *static_cast<const HttpProxyBasicAuthorization*>(record);
                curl_easy_setopt(easy_.get(), CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
                if (!basic.UserName.empty()) {
                    curl_easy_setopt(easy_.get(), CURLOPT_USERNAME, Narrow(basic.UserName).c_str());
                    curl_easy_setopt(easy_.get(), CURLOPT_PASSWORD, Narrow(basic.Password).c_str());
                }
                return;
            }
            case record_ids::HttpProxyNtlmAuthorization:
            case kNegotiateAuthorization: {
                const bool negotiate = auth.type_id() == kNegotiateAuthorization;
                const CURLcode set = curl_easy_setopt(easy_.get(), CURLOPT_HTTPAUTH,
                                                      static_cast<long>(negotiate ? CURLAUTH_NEGOTIATE : CURLAUTH_NTLM));
                // A curl built without Negotiate refuses the option; the request then goes out
                // with no credentials set here.
                if (negotiate && set != CURLE_OK) {
                    Line(GetTracer(), 300, "httpcli\tReq ", Id{this}, ": Negotiate auth is unsupported by CURL, error code:",
                         static_cast<int32_t>(set));
                    return;
                }
                const auto& ntlm = *static_cast<const HttpProxyNtlmAuthorization*>(record);
                // Domain "CORP" and user "bob" give "CORP\bob"; without a domain the name stands
                // alone.
                const std::string user = ntlm.DomainName.empty() ? Utf8(ntlm.UserName)
                                                                 : Utf8(ntlm.DomainName) + "\\" + Utf8(ntlm.UserName);
                curl_easy_setopt(easy_.get(), CURLOPT_USERNAME, user.c_str());
                if (!user.empty()) curl_easy_setopt(easy_.get(), CURLOPT_PASSWORD, Utf8(ntlm.Password).c_str());
                return;
            }
            default: return;
        }
    }

    // Called by OnCompleted with state_ held. With a listener, Complete is left to the pool task,
    // so that the listener does not run on the processor's thread; without one it runs here.
    void Finish() {
        const oxa::result_t result = result_.load();
        if (result < 0) {
            Line(GetTracer(), 600, "httpcli\tReq ", Id{this}, " failed: ", Code{result});
        } else {
            const TransferProgress bytes{progress_.UploadFullSize, progress_.UploadProcessedSize,
                                         progress_.DownloadFullSize, progress_.DownloadCurrentSize};
            Line(GetTracer(), 600, "httpcli\tReq ", Id{this}, " succeeded: ", response_.StatusCode, ", content-type: ",
                 response_.DataContentType, ", hdrs: ", response_.HeaderFields.size(), ", bytes ", bytes);
        }
        if (listener_) {
            try {
                Post(&HttpRequestImpl::NotifyListener);
            } catch (...) {
                oxa::TraceCurrentException(GetTracer(), 300, "httpcli\t");
            }
        } else {
            Complete();
        }
    }

    void Post(RequestCallbackTask::Operation operation) {
        if (!pool_) throw oxa::CheckFailedException(kFile, __LINE__);
        auto task = oxa::RefPtr<RequestCallbackTask>::Adopt(new RequestCallbackTask(this, operation));
        oxa::RefPtr<host::ITaskHandle> handle;
        const oxa::result_t rc = pool_->Post(task.get(), handle.Out());
        if (rc < 0) throw oxa::CheckResultFailedException(kFile, __LINE__, rc);
        // state_ is still held from OnCompleted, so a pool thread stops at the start of
        // NotifyListener until this is stored. A waiter released by done_ therefore finds the
        // handle.
        pending_ = std::move(handle);
    }

    // Both callers hold state_. done_ comes last, so that a thread it wakes finds the streams and
    // the listener released and the client detached.
    void Complete() {
        input_.Reset();
        output_.Reset();
        listener_.Reset();
        DetachFromClient();
        done_.Set();
    }

    // Clearing the pointer makes a second call do nothing. Callers hold state_.
    void DetachFromClient() {
        if (client_) client_->UnregisterRequest(this);
        client_ = nullptr;
    }

    // Returns a counted copy, so that the waiting can go on without state_ and survive a reset of
    // pending_ by Cancel.
    oxa::RefPtr<host::ITaskHandle> PendingTask() {
        std::lock_guard<std::recursive_mutex> lock(state_);
        return pending_;
    }

    // The negotiate record is laid out as the NTLM one.
    static constexpr uint32_t kNegotiateAuthorization = 0x6821bae3;

    // Not counted; null once the request has completed or the client has called ClearClient.
    HttpRequestOwner* client_;
    IHttpClient* handlerClient_;
    uint32_t type_;
    oxa::u16string_t url_;
    HttpRequestParams params_;
    HttpRequestInfo info_;
    oxa::RefPtr<oxa::IIO> input_;
    oxa::RefPtr<oxa::IIO> output_;
    oxa::RefPtr<IHttpRequestListener> listener_;
    oxa::RefPtr<ICertificateHandler> handler_;
    oxa::RefPtr<IHttpRequestProcessor> processor_;
    oxa::RefPtr<ICallbackPool> pool_;
    oxa::RefPtr<IProxySettingsProvider> proxyProvider_;
    HttpProxySettings clientProxy_;
    ProxyServerEntryVector proxies_;
    std::atomic<uint32_t> currentProxy_{0};
    CurlProxySetting proxy_;
    std::string ciphers_;
    bool keepConnections_;
    std::atomic<oxa::result_t> result_{0};
    HttpResponseParams response_;
    HttpProgressInfo progress_;
    ServerVerification verification_;
    struct EasyCleanup {
        void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
    };
    struct ListFree {
        void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    };
    // Declared last of the curl state: the handle goes before the header list it points at.
    std::unique_ptr<curl_slist, ListFree> headers_;
    // Also declared after response_, verification_ and the streams, so the handle is destroyed
    // while everything it points at still exists.
    std::unique_ptr<CURL, EasyCleanup> easy_;
    oxa::RefPtr<host::ITaskHandle> pending_;
    std::recursive_mutex wait_;
    // Recursive, so that a listener, which is called with it held, can ask for the progress on the
    // same thread.
    std::recursive_mutex state_;
    ManualResetEvent done_;
};

// The reference keeps the request alive until the task is destroyed, even if its other holders
// release it before the callback runs.
RequestCallbackTask::RequestCallbackTask(HttpRequestImpl* request, Operation operation)
    : request_(request), operation_(operation) {
    request_->AddRef();
}
RequestCallbackTask::~RequestCallbackTask() { request_->Release(); }
void RequestCallbackTask::Run() { (request_->*operation_)(); }

}  // namespace

HttpRequest* NewHttpRequest(oxa::IServiceLocator* locator, const HttpRequestSetup& setup) {
    return new oxa::Object<HttpRequestImpl>(locator, setup);
}

}  // namespace netweave
