#pragma once

// Fakes of what the HTTP client calls back into: the module-form proxy provider, the credentials
// provider and prompt, the proxy-required handler, a request listener and a certificate handler.
// Each records its calls and answers what the test sets.

#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "netweave/IProxySettingsProvider.h"
#include "netweave/http_client_callbacks.h"
#include "testing/oxa/host_object.h"

namespace vextest::netweave {

class FakeProxySettingsProvider : public ::vextest::oxa::HostObject<::netweave::IProxySettingsProvider> {
public:
    ::oxa::result_t GetProxy(const ::oxa::u16string_t& url, uint32_t typeMask, uint32_t timeout,
                             ::netweave::ProxyServerEntryVector* proxies) override;
    ::oxa::result_t UpdateProxy(const ::oxa::u16string_t& url, const ::netweave::ProxyServerEntry& proxy) override;

    std::vector<::netweave::ProxyServerEntry> entries;
    ::oxa::result_t get_result = 0;
    std::vector<std::u16string> asked;    // URLs of GetProxy
    std::vector<std::u16string> updated;  // URLs of UpdateProxy

private:
    std::mutex mutex_;
};

class FakeCredentialsProvider : public ::vextest::oxa::HostObject<::netweave::IProxyCredentialsProvider> {
public:
    ::oxa::result_t CompleteCredentials(uint32_t clientKind, ::netweave::ProxyServerEntry* entry) override;

    ::oxa::result_t result = 0;
    std::u16string user = u"user";
    std::u16string password = u"password";
    std::vector<uint32_t> kinds;
};

// Keeps the callback until the test answers through it.
class FakeCredentialsPrompt : public ::vextest::oxa::HostObject<::netweave::IProxyCredentialsPrompt> {
public:
    ::oxa::result_t Prompt(uint32_t clientKind, const ::netweave::ProxyServerEntry& entry,
                           ::netweave::IProxyPromptCallback* callback, ::netweave::IPendingOperation** pending) override;

    // Answers the waiting prompt once; false when none waits.
    bool Answer(const ::netweave::ProxyServerEntry& entry);
    bool Refuse(::oxa::result_t code);

    ::oxa::result_t result = 0;
    int prompts = 0;
    int cancels = 0;

private:
    std::mutex mutex_;
    ::oxa::RefPtr<::netweave::IProxyPromptCallback> callback_;
};

class FakeProxyRequiredHandler : public ::vextest::oxa::HostObject<::netweave::IProxyRequiredHandler> {
public:
    ::oxa::result_t OnProxyRequired(::netweave::IHttpClient* client, uint32_t httpStatus,
                                    const ::netweave::HttpRequestInfo& request,
                                    ::netweave::HttpProxySettings* settings) override;

    ::oxa::result_t result = 0;
    std::string host = "proxy";  // written into the settings when the result is 0
    uint32_t port = 3128;
    std::vector<uint32_t> statuses;
};

class FakeRequestListener : public ::vextest::oxa::HostObject<::netweave::IHttpRequestListener> {
public:
    void OnSuccess(const ::netweave::HttpRequestInfo& request, const ::netweave::HttpResponseParams& response,
                   ::oxa::IIO* body) override;
    void OnFailure(const ::netweave::HttpRequestInfo& request, ::oxa::result_t result) override;

    std::vector<uint16_t> successes;        // status codes
    std::vector<::oxa::result_t> failures;  // results
    std::vector<std::thread::id> threads;   // where each call ran
    bool throw_out = false;                 // each call throws once it has recorded itself

private:
    std::mutex mutex_;
};

class FakeCertificateHandler : public ::vextest::oxa::HostObject<::netweave::ICertificateHandler> {
public:
    ::oxa::result_t OnServerCertificate(::netweave::IHttpClient* client, const ::netweave::HttpRequestInfo& request,
                                        const ::netweave::CertificateChainEntry* first,
                                        const ::netweave::CertificateChainEntry* last, uint8_t* accept) override;

    int accept = -1;  // -1 leaves the flag as it came
    ::oxa::result_t result = 0;
    std::vector<uint8_t> flags_seen;
    std::vector<size_t> chain_lengths;
    // Of the last call: each entry's DER and status codes, in the order given.
    std::vector<std::vector<uint8_t>> certificates;
    std::vector<std::vector<uint8_t>> statuses;
};

}  // namespace vextest::netweave
