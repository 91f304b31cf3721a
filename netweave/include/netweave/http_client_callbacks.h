#pragma once

// What the HTTP client calls back into: objects of its host or its caller that supply proxy
// credentials, new proxy settings, certificate decisions and the end of requests nobody waits for.

#include <cstdint>

#include "netweave/IProxySettingsProvider.h"
#include "netweave/http_client_records.h"
#include "oxa/rtl/object.h"
#include "oxa/serialization/value.h"
#include "oxa/system/file_io.h"

namespace netweave {

struct IHttpClient;

struct IProxyCredentialsProvider : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x4081cb4f;
    using base_interface = oxa::IObject;

    // A result that is not negative means the entry's user name and password were filled in.
    virtual oxa::result_t CompleteCredentials(uint32_t clientKind, ProxyServerEntry* entry) = 0;

protected:
    ~IProxyCredentialsProvider() = default;
};

// The answer path of a credentials prompt, served by the request; the prompt answers once.
struct IProxyPromptCallback : oxa::IObject {
    static constexpr oxa::iid_t iid = 0xf9c64829;
    using base_interface = oxa::IObject;

    virtual oxa::result_t OnProxyCredentials(const ProxyServerEntry& entry) = 0;
    virtual oxa::result_t TryNextProxy(oxa::result_t code) = 0;

protected:
    ~IProxyPromptCallback() = default;
};

// A prompt still waiting for its answer; cancelling it means no answer comes.
struct IPendingOperation : oxa::IObject {
    virtual oxa::result_t Cancel() = 0;

protected:
    ~IPendingOperation() = default;
};

struct IProxyCredentialsPrompt : oxa::IObject {
    static constexpr oxa::iid_t iid = 0xc5bf34af;
    using base_interface = oxa::IObject;

    virtual oxa::result_t Prompt(uint32_t clientKind, const ProxyServerEntry& entry, IProxyPromptCallback* callback,
                                 IPendingOperation** pending) = 0;

protected:
    ~IProxyCredentialsPrompt() = default;
};

// Handed to the client directly, never asked for by id.
struct IProxyRequiredHandler : oxa::IObject {
    // 0: the settings were updated and should be tried.
    virtual oxa::result_t OnProxyRequired(IHttpClient* client, uint32_t httpStatus, const HttpRequestInfo& request,
                                          HttpProxySettings* settings) = 0;

protected:
    ~IProxyRequiredHandler() = default;
};

// One certificate of a server's chain (DER) with a status code per verification error met at it.
struct CertificateChainEntry {
    oxa::byte_vector_t certificate;
    oxa::byte_vector_t statusCodes;
};

namespace certificate_status {
inline constexpr uint8_t Other = 1;
inline constexpr uint8_t ValidityPeriod = 2;
inline constexpr uint8_t Signature = 3;
inline constexpr uint8_t Trust = 4;
}  // namespace certificate_status

struct ICertificateHandler : oxa::IObject {
    // *accept comes in as 1 when no verification error was recorded; the handler may change it.
    virtual oxa::result_t OnServerCertificate(IHttpClient* client, const HttpRequestInfo& request,
                                              const CertificateChainEntry* first, const CertificateChainEntry* last,
                                              uint8_t* accept) = 0;

protected:
    ~ICertificateHandler() = default;
};

// Called once when a request made without a waiting caller ends.
struct IHttpRequestListener : oxa::IObject {
    virtual void OnSuccess(const HttpRequestInfo& request, const HttpResponseParams& response, oxa::IIO* body) = 0;
    virtual void OnFailure(const HttpRequestInfo& request, oxa::result_t result) = 0;

protected:
    ~IHttpRequestListener() = default;
};

}  // namespace netweave
