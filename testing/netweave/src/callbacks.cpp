/*
 * Implements callback objects that log their calls in public fields and answer with codes and
 * values the test sets beforehand. Most of the flow is immediate: record the call, then fill the
 * output or return the scripted code. The credentials prompt is the exception, since Prompt stores
 * the callback and a later Answer or Refuse takes it out and completes it. Where a mutex is used
 * it is private and guards only the calls themselves, so a test should set the answers before the
 * calls begin and read the records once they have ended.
 */
#include <stdexcept>
#include "testing/netweave/callbacks.h"

#include <atomic>

namespace vextest::netweave {

namespace {

// Copies by length and not up to a terminator, so embedded zero units survive.
std::u16string Text(const ::oxa::u16string_t& text) { return std::u16string(text.c_str(), text.size()); }

// Starts with one reference, which belongs to whoever receives it from Prompt, and deletes itself
// when the last one goes. It keeps a plain reference to the prompt, so the prompt must outlive it.
class Pending final : public ::netweave::IPendingOperation {
public:
    explicit Pending(FakeCredentialsPrompt& prompt) : prompt_(prompt) {}
    uint32_t AddRef() override { return static_cast<uint32_t>(++references_); }
    uint32_t Release() override {
        // The count is taken from the decrement itself, so only one of several releasing threads
        // sees 0. The local also matters because the member is gone after the delete.
        const int now = --references_;
        if (now == 0) delete this;
        return static_cast<uint32_t>(now);
    }
    ::oxa::result_t QueryInterface(::oxa::iid_t id, void** out) override {
        *out = id == 0 ? this : nullptr;
        // Only id 0 is answered. Success adds a reference for the caller to release; any other id
        // leaves the out pointer null.
        if (id != 0) return ::oxa::result::InterfaceNotSupported;
        AddRef();
        return 0;
    }
    ::oxa::result_t Cancel() override {
        // Only counts. The stored callback stays in the prompt, so a test can still answer after a
        // cancel and see how the client copes with a late reply.
        ++prompt_.cancels;
        return 0;
    }

private:
    FakeCredentialsPrompt& prompt_;
    std::atomic<int> references_{1};
};

}  // namespace

::oxa::result_t FakeProxySettingsProvider::GetProxy(const ::oxa::u16string_t& url, uint32_t, uint32_t,
                                                    ::netweave::ProxyServerEntryVector* proxies) {
    std::lock_guard<std::mutex> lock(mutex_);
    asked.push_back(Text(url));
    // The URL is already recorded at this point, and on failure the caller's list stays untouched.
    // On success the list is replaced, not extended.
    if (::oxa::Failed(get_result)) return get_result;
    proxies->clear();
    for (const auto& entry : entries) proxies->push_back(entry);
    return 0;
}

::oxa::result_t FakeProxySettingsProvider::UpdateProxy(const ::oxa::u16string_t& url,
                                                       const ::netweave::ProxyServerEntry& proxy) {
    std::lock_guard<std::mutex> lock(mutex_);
    updated.push_back(Text(url));
    // Accepts only proxies of type 1. The URL is recorded either way, so a refused update still
    // shows in updated.
    return proxy.proxyType == 1 ? 0 : ::oxa::result::InvalidArgument;
}

::oxa::result_t FakeCredentialsProvider::CompleteCredentials(uint32_t clientKind,
                                                             ::netweave::ProxyServerEntry* entry) {
    kinds.push_back(clientKind);
    // A failing code leaves the entry as it came. A non-zero code that does not count as a failure
    // still fills in the credentials and is returned as it is.
    if (::oxa::Failed(result)) return result;
    entry->userName = ::oxa::u16string_t(user.c_str(), user.size());
    entry->password = ::oxa::u16string_t(password.c_str(), password.size());
    return result;
}

::oxa::result_t FakeCredentialsPrompt::Prompt(uint32_t, const ::netweave::ProxyServerEntry&,
                                              ::netweave::IProxyPromptCallback* callback,
                                              ::netweave::IPendingOperation** pending) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++prompts;
    // A failing prompt is counted but stores no callback and leaves pending unset, so a following
    // Answer does not reach this request.
    if (::oxa::Failed(result)) return result;
    // There is one slot, so a second prompt displaces a callback still waiting and only the newest
    // can be answered.
    callback_.Reset(callback);
    if (pending) *pending = new Pending(*this);
    return 0;
}

// The callback is moved out under the lock and called after the lock is released, because the
// client may prompt again from inside it and Prompt takes the same mutex. The move empties the
// slot, so a second Answer returns false.
bool FakeCredentialsPrompt::Answer(const ::netweave::ProxyServerEntry& entry) {
    ::oxa::RefPtr<::netweave::IProxyPromptCallback> callback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        callback = std::move(callback_);
    }
    if (!callback) return false;
    callback->OnProxyCredentials(entry);
    return true;
}

// Draws on the same slot as Answer, so a waiting prompt is completed by one of the two and not by
// both. The call is again made outside the lock.
bool FakeCredentialsPrompt::Refuse(::oxa::result_t code) {
    ::oxa::RefPtr<::netweave::IProxyPromptCallback> callback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        callback = std::move(callback_);
    }
    if (!callback) return false;
    callback->TryNextProxy(code);
    return true;
}

::oxa::result_t FakeProxyRequiredHandler::OnProxyRequired(::netweave::IHttpClient*, uint32_t httpStatus,
                                                          const ::netweave::HttpRequestInfo&,
                                                          ::netweave::HttpProxySettings* settings) {
    statuses.push_back(httpStatus);
    // Tests for exactly 0, so any other code, even one that is not a failure, leaves the settings
    // unchanged.
    if (result == 0 && settings) {
        settings->Host = ::oxa::string_t(host.c_str());
        settings->Port = port;
    }
    return result;
}

void FakeRequestListener::OnSuccess(const ::netweave::HttpRequestInfo&, const ::netweave::HttpResponseParams& response,
                                    ::oxa::IIO*) {
    std::lock_guard<std::mutex> lock(mutex_);
    successes.push_back(response.StatusCode);
    // OnSuccess and OnFailure share this list: one success followed by one failure leaves two
    // thread ids, in call order.
    threads.push_back(std::this_thread::get_id());
    // Thrown only after the call is recorded. Unwinding releases the lock, so later calls still
    // get through.
    if (throw_out) throw std::runtime_error("listener failure");
}

void FakeRequestListener::OnFailure(const ::netweave::HttpRequestInfo&, ::oxa::result_t result) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures.push_back(result);
    threads.push_back(std::this_thread::get_id());
    if (throw_out) throw std::runtime_error("listener failure");
}

::oxa::result_t FakeCertificateHandler::OnServerCertificate(::netweave::IHttpClient*,
                                                            const ::netweave::HttpRequestInfo&,
                                                            const ::netweave::CertificateChainEntry* first,
                                                            const ::netweave::CertificateChainEntry* last,
                                                            uint8_t* flag) {
    // The incoming flag is saved before it may be overwritten below.
    flags_seen.push_back(*flag);
    // The range is half-open: three entries give a length of 3, and first equal to last gives 0
    // and empty lists. Lengths and flags pile up over calls, while certificates and statuses are
    // cleared to show the last one only.
    chain_lengths.push_back(static_cast<size_t>(last - first));
    certificates.clear();
    statuses.clear();
    for (const auto* entry = first; entry != last; ++entry) {
        certificates.emplace_back(entry->certificate.begin(), entry->certificate.end());
        statuses.emplace_back(entry->statusCodes.begin(), entry->statusCodes.end());
    }
    // With accept at 0 or 1 the flag becomes that value; with -1 the caller's own default stands.
    if (accept >= 0) *flag = static_cast<uint8_t>(accept);
    return result;
}

}  // namespace vextest::netweave
