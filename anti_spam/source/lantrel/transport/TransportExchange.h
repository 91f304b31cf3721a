#pragma once

// One poll's exchange with the delivery servers over HTTPS: the servers in order, each through
// the proxies its resolver reports and then directly, with the host's resolved addresses pinned
// and the configured CA trusted beside the default store.

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "lantrel/DeliveryRecords.h"
#include "lantrel/ExchangeBuffer.h"
#include "lantrel/LantrelText.h"
#include "sys_api/sys_api.h"

namespace lantrel {

class Settings;

using PacketList = List<dwc::LantrelPacket>;

// A response body larger than this ends its transfer as a write error.
inline constexpr uint64_t kMaxResponseBodySize = 64ull * 1024 * 1024;
// The 32-bit form of "any method but Digest with IE flavour".
inline constexpr unsigned long kCurlAuthAny32 = 0xffffffefUL;

struct ProxyEntry {
    Text host;
    uint16_t port;
    Text user;
    Text password;
    uint64_t auth;
};

// 0 any, 1 basic, 2 NTLM, anything else no proxy authentication.
uint64_t ProxyAuthMask(uint32_t type);

class HostConsumer : public sys_api::IHostConsumer {
public:
    explicit HostConsumer(const VEXAllocator* allocator) : allocator_(allocator), addresses(MakeArray<Text>(allocator)) {}
    int OnAddress(const char* address) override;

    const VEXAllocator* allocator_;
    Array<Text> addresses;
};

class ProxyConsumer : public sys_api::IProxyConsumer {
public:
    explicit ProxyConsumer(const VEXAllocator* allocator) : allocator_(allocator), proxies(MakeArray<ProxyEntry>(allocator)) {}
    int OnProxy(const sys_api::ProxyInfo& proxy) override;

    const VEXAllocator* allocator_;
    Array<ProxyEntry> proxies;
};

// One easy handle with what must outlive its transfers.
class HttpClient {
public:
    // curl_global_init for as long as it lives; the transport thread holds one through its loop.
    class Init {
    public:
        // Throws std::runtime_error with the library's text.
        Init();
        virtual ~Init();
        Init(const Init&) = delete;
        Init& operator=(const Init&) = delete;
    };

    // Throws std::runtime_error with the library's text when the handle or an option fails.
    explicit HttpClient(const VEXAllocator* allocator);
    virtual ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    CURL* handle() const { return handle_.get(); }
    // Keeps the list for CURLOPT_RESOLVE and sets it.
    void SetResolve(const Text& entry);
    // Keeps the PEM text and trusts it in every TLS context of the handle.
    void SetCaCertificate(Text pem);

private:
    std::shared_ptr<CURL> handle_;
    std::shared_ptr<curl_slist> resolveList_;
    Text pemText_;
};

// The PEM layout of a one-line certificate: the markers on their own lines, the body in lines
// of 64. Throws LantrelException when the markers are missing or the text is too short.
Text BuildPemCertificate(const VEXAllocator* allocator, const Text& certificate);

// Decodes packets back to back: 0 when every byte was used, else the decoder's result; the
// packets decoded before a failure stay in the list.
int DecodePackets(const VEXAllocator* allocator, const uint8_t* bytes, uint64_t size, PacketList& list);
int DecodePackets(const VEXAllocator* allocator, const ExchangeBuffer& response, PacketList& list);

// libcurl callbacks.
int CurlDebugToLog(CURL* handle, curl_infotype type, char* data, size_t size, void* user);
size_t WriteResponseBody(char* data, size_t size, size_t count, void* buffer);
size_t ReadRequestBody(char* destination, size_t size, size_t count, void* buffer);
CURLcode AddCaCertificateToSslContext(CURL* handle, void* context, void* pem);

// What one exchange uses of the transport; the transport owns it and sets the stop flag from
// another thread.
struct TransportExchange {
    const VEXAllocator* allocator;
    std::atomic<bool> stop{false};
    sys_api::IHostResolver* hostResolver = nullptr;
    sys_api::IProxyResolver* proxyResolver = nullptr;
    Settings* settings = nullptr;

    // Failures are logged; only LantrelInterrupt leaves.
    void ExchangePackets(const char* method, const char* path, const PacketList& send, PacketList& received);
    // Returns when an attempt answered with a 2xx status or every server failed; throws
    // LantrelInterrupt when the stop flag is found set.
    void HttpRequest(const char* method, const char* path, ExchangeBuffer& request, ExchangeBuffer& response);
};

}  // namespace lantrel
