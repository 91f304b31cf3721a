/*
 * Sends a list of packets as one HTTP body and decodes the answer back into packets.
 * ExchangePackets encodes everything before any network work, then HttpRequest walks the servers
 * and the proxies of each until an attempt returns a 2xx status. Each server gets its own
 * HttpClient, whose handle is reused for its proxies, while curl calls back into the functions
 * here for bodies, log text and the extra certificate. A failed attempt is logged and followed by
 * the next; a stop flag found set ends the walk with LantrelInterrupt.
 */
#include "lantrel/transport/TransportExchange.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <exception>
#include <stdexcept>
#include <string_view>

#include "DIdavo/vex_log.h"
#include "lantrel/LantrelException.h"
#include "lantrel/transport/Settings.h"

namespace lantrel {

namespace {

constexpr std::string_view kBeginMarker = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEndMarker = "-----END CERTIFICATE-----";
constexpr size_t kPemLineLength = 64;

// The type matters: HttpRequest catches std::runtime_error and goes on to the next proxy or
// server.
[[noreturn]] void ThrowCurl(CURLcode code) {
    throw std::runtime_error(curl_easy_strerror(code));
}

// The value reaches curl through a variable argument list, which does not convert it to the
// option's type. Callers therefore write 1L or cast to long: a plain int could be read at the
// wrong width.
template <class Value>
void SetOption(CURL* handle, CURLoption option, Value value) {
    if (const CURLcode code = curl_easy_setopt(handle, option, value); code != CURLE_OK) {
        ThrowCurl(code);
    }
}

void LogText(int level, const Text& text) {
    vex_log(level, "%s", text.c_str());
}

// The handle is reused from one proxy to the next, and null clears a string option, so an earlier
// proxy's user and password do not carry over.
const char* OrNull(const Text& text) {
    return text.empty() ? nullptr : text.c_str();
}

Text Decimal(const VEXAllocator* allocator, uint64_t value) {
    return MakeText(allocator, std::to_string(value));
}

}  // namespace

uint64_t ProxyAuthMask(uint32_t type) {
    switch (type) {
        case 0:
            return kCurlAuthAny32;
        case 1:
            return CURLAUTH_BASIC;
        case 2:
            return CURLAUTH_NTLM;
        default:
            return CURLAUTH_NONE;
    }
}

int HostConsumer::OnAddress(const char* address) {
    addresses.push_back(MakeText(allocator_, address == nullptr ? "" : address));
    return 0;
}

int ProxyConsumer::OnProxy(const sys_api::ProxyInfo& proxy) {
    auto text = [&](const char* value) { return MakeText(allocator_, value == nullptr ? "" : value); };
    proxies.push_back(ProxyEntry{text(proxy.host), proxy.port, text(proxy.user), text(proxy.password),
                                 ProxyAuthMask(proxy.auth_type)});
    return 0;
}

HttpClient::Init::Init() {
    if (const CURLcode code = curl_global_init(CURL_GLOBAL_ALL); code != CURLE_OK) {
        ThrowCurl(code);
    }
}

// OPENSSL_thread_stop frees the state of the calling thread only, so the object should be
// destroyed on the thread that ran the transfers.
HttpClient::Init::~Init() {
    curl_global_cleanup();
    OPENSSL_thread_stop();
}

HttpClient::HttpClient(const VEXAllocator* allocator) : pemText_(MakeText(allocator)) {
    CURL* handle = curl_easy_init();
    if (handle == nullptr) {
        ThrowCurl(CURLE_FAILED_INIT);
    }
    // Owned before the first option is set, so a throw from SetOption still frees the handle.
    handle_ = std::shared_ptr<CURL>(handle, &curl_easy_cleanup);
    // Curl calls the debug function only while verbose is on.
    SetOption(handle, CURLOPT_VERBOSE, 1L);
    SetOption(handle, CURLOPT_DEBUGFUNCTION, &CurlDebugToLog);
    SetOption(handle, CURLOPT_DEBUGDATA, const_cast<VEXAllocator*>(allocator));
    SetOption(handle, CURLOPT_READFUNCTION, &ReadRequestBody);
    SetOption(handle, CURLOPT_WRITEFUNCTION, &WriteResponseBody);
}

HttpClient::~HttpClient() = default;

void HttpClient::SetResolve(const Text& entry) {
    curl_slist* list = curl_slist_append(nullptr, entry.c_str());
    if (list == nullptr) {
        ThrowCurl(CURLE_OUT_OF_MEMORY);
    }
    // Curl keeps the pointer and does not copy the list, so the list is a member that lasts
    // through the transfers.
    resolveList_ = std::shared_ptr<curl_slist>(list, &curl_slist_free_all);
    SetOption(handle(), CURLOPT_RESOLVE, list);
}

void HttpClient::SetCaCertificate(Text pem) {
    pemText_ = std::move(pem);
    SetOption(handle(), CURLOPT_SSL_CTX_FUNCTION, &AddCaCertificateToSslContext);
    // This pointer is not copied either, so pemText_ must stay unchanged while transfers run. The
    // callback finds the end of the text by its terminating null.
    SetOption(handle(), CURLOPT_SSL_CTX_DATA, pemText_.data());
}

Text BuildPemCertificate(const VEXAllocator* allocator, const Text& certificate) {
    const std::string_view text(certificate);
    // The length is tested first: the markers take 27 and 25 characters, so text of 52 or fewer
    // fails here and the subtractions below cannot wrap.
    LANTREL_ASSERT(text.size() > kBeginMarker.size() + kEndMarker.size());
    LANTREL_ASSERT(text.substr(0, kBeginMarker.size()) == kBeginMarker);
    LANTREL_ASSERT(text.substr(text.size() - kEndMarker.size()) == kEndMarker);
    const std::string_view body = text.substr(kBeginMarker.size(), text.size() - kBeginMarker.size() - kEndMarker.size());
    Text pem = MakeText(allocator, kBeginMarker);
    pem += '\n';
    // A body of 100 characters becomes one line of 64 and one of 36; substr shortens the last
    // piece by itself.
    for (size_t at = 0; at < body.size(); at += kPemLineLength) {
        pem += body.substr(at, kPemLineLength);
        pem += '\n';
    }
    pem += kEndMarker;
    return pem;
}

int DecodePackets(const VEXAllocator* allocator, const uint8_t* bytes, uint64_t size, PacketList& list) {
    uint64_t offset = 0;
    while (offset < size) {
        // Decoded in place: a packet's copy is deep.
        dwc::LantrelPacket& packet = list.emplace_back(allocator);
        // With 10 bytes of which the first packet uses 6, the second call starts at offset 6 and
        // is given 4.
        const dwc::CodecResult decoded = packet.Decode(bytes + offset, static_cast<int64_t>(size - offset));
        if (decoded.status != dwc::kCodecDone) {
            list.pop_back();
            return decoded.status;
        }
        offset += static_cast<uint64_t>(decoded.count);
    }
    return 0;
}

int DecodePackets(const VEXAllocator* allocator, const ExchangeBuffer& response, PacketList& list) {
    return DecodePackets(allocator, response.data(), response.size(), list);
}

int CurlDebugToLog(CURL*, curl_infotype type, char* data, size_t size, void*) {
    if (type == CURLINFO_TEXT) {
        // The data need not end in a null, so its size bounds the print. Headers and bodies arrive
        // under other types and are not logged here.
        vex_log_debug("CURL: %.*s", static_cast<int>(size), data);
    }
    return 0;
}

size_t WriteResponseBody(char* data, size_t size, size_t count, void* buffer) {
    auto* response = static_cast<ExchangeBuffer*>(buffer);
    const size_t n = size * count;
    const uint64_t written = response->Write(data, n);
    // A count below the one offered makes curl stop the transfer with a write error, which is how
    // a failed buffer ends it.
    return response->failed() ? 0 : static_cast<size_t>(written);
}

size_t ReadRequestBody(char* destination, size_t size, size_t count, void* buffer) {
    // The bytes of the last, short read are sent too; 0 ends the body.
    return static_cast<size_t>(static_cast<ExchangeBuffer*>(buffer)->Read(destination, size * count));
}

// Curl runs this when it has set up a TLS context, before the handshake, and fails the transfer on
// any result but CURLE_OK. Only the first certificate in the text is read.
CURLcode AddCaCertificateToSslContext(CURL*, void* context, void* pem) {
    BIO* bio = BIO_new_mem_buf(pem, -1);
    if (bio == nullptr) {
        return CURLE_OUT_OF_MEMORY;
    }
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    CURLcode result = CURLE_SSL_CACERT_BADFILE;
    if (certificate != nullptr) {
        X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context));
        if (store != nullptr && X509_STORE_add_cert(store, certificate) == 1) {
            result = CURLE_OK;
        }
        // The store holds its own reference after a successful add, so this one is released on
        // both outcomes.
        X509_free(certificate);
    }
    BIO_free(bio);
    return result;
}

void TransportExchange::ExchangePackets(const char* method, const char* path, const PacketList& send,
                                        PacketList& received) {
    try {
        ExchangeBuffer request(allocator);
        for (const dwc::LantrelPacket& packet : send) {
            auto sink = [](const void* bytes, int64_t count, void* context) -> int64_t {
                return static_cast<int64_t>(static_cast<ExchangeBuffer*>(context)->Write(bytes, static_cast<uint64_t>(count)));
            };
            if (packet.Encode(sink, &request).status != 0 || request.failed()) {
                vex_log_error("Lantrel: Failed to encode a packet");
                return;
            }
        }
        ExchangeBuffer response(allocator, kMaxResponseBodySize);
        HttpRequest(method, path, request, response);
        // When every attempt failed the response is empty, which decodes to no packets and returns
        // 0, so the caller just sees an unchanged list.
        if (DecodePackets(allocator, response, received) != 0) {
            vex_log_error("Lantrel: Failed to decode a packet");
        }
    } catch (const LantrelInterrupt&) {
        // Rethrown ahead of the broader handlers, so a stop is not logged as a failed exchange.
        throw;
    } catch (const VEXErrorException& e) {
        vex_log_error("Lantrel: exchange failed: %hs", e.what());
    } catch (const std::exception& e) {
        vex_log_error("Lantrel: exchange failed: %hs", e.what());
    }
}

void TransportExchange::HttpRequest(const char* method, const char* path, ExchangeBuffer& request,
                                    ExchangeBuffer& response) {
    // One snapshot serves the whole walk, so settings changed meanwhile take effect from the next
    // exchange.
    const TransportValues values = settings->GetTransportValues();
    const uint64_t wanted = static_cast<uint64_t>(values.timeout) * 1000;
    // The product is formed in 64 bits and capped: 20 gives 20000, while 4294968 would give
    // 4294968000, above the 32-bit maximum, and becomes 4294967295.
    const uint32_t timeoutMs = wanted > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(wanted);
    // A time of 0 would switch the stall check off.
    const long stallSeconds = values.timeout > 0 ? static_cast<long>(values.timeout) : 1L;
    for (const SrvItemPtr& server : values.servers) {
        try {
            // The flag is tested again before the proxy lookup and each transfer; a step already
            // running is not cut short by it.
            if (stop) LANTREL_THROW_INTERRUPT();
            Text endpoint = server->m_host + ":" + Decimal(allocator, server->m_port);

            HostConsumer hosts(allocator);
            LANTREL_ASSERT(hostResolver->Resolve(server->m_host.c_str(), timeoutMs, &hosts) == 0);
            Text joined = MakeText(allocator);
            for (const Text& address : hosts.addresses) {
                joined += address;
                joined += ',';
            }
            LogText(VEX_LOG_DEBUG, MakeText(allocator, "Lantrel: '") + server->m_host + "' is resolved to '" + joined + "'");

            if (stop) LANTREL_THROW_INTERRUPT();
            ProxyConsumer proxies(allocator);
            LANTREL_ASSERT(proxyResolver->Resolve(endpoint.c_str(), timeoutMs, &proxies) == 0);
            // An entry with an empty host goes last, so the loop below has at least one pass even
            // when no proxy was reported.
            proxies.proxies.push_back(ProxyEntry{MakeText(allocator), 0, MakeText(allocator), MakeText(allocator), 0});

            HttpClient client(allocator);
            CURL* handle = client.handle();
            SetOption(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(values.timeout));
            // A transfer that stalls after connecting must not hold the thread, and Stop, for ever.
            SetOption(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
            SetOption(handle, CURLOPT_LOW_SPEED_TIME, stallSeconds);
            if (!joined.empty()) {
                // Host a on port 443 with addresses x and y gives "a:443:x,y,". The URL keeps the
                // host name, so the certificate is still checked against the name.
                client.SetResolve(endpoint + ":" + joined);
            }
            if (!values.caCert.empty()) {
                client.SetCaCertificate(BuildPemCertificate(allocator, values.caCert));
            }
            const Text url = MakeText(allocator, "https://") + endpoint + path;
            LogText(VEX_LOG_DEBUG, MakeText(allocator, "Lantrel: ") + method + " " + url);

            for (const ProxyEntry& proxy : proxies.proxies) {
                if (stop) LANTREL_THROW_INTERRUPT();
                if (!proxy.host.empty()) {
                    LogText(VEX_LOG_DEBUG, MakeText(allocator, "Lantrel: using proxy {host='") + proxy.host +
                                               "', port='" + Decimal(allocator, proxy.port) + "', user='" +
                                               (proxy.user.empty() ? "" : "***") + "', password='" +
                                               (proxy.password.empty() ? "" : "***") + "', authType='" +
                                               Decimal(allocator, proxy.auth) + "'}");
                }
                try {
                    // A failed attempt's bytes must not end up ahead of the next one's body.
                    response.Clear();
                    SetOption(handle, CURLOPT_PROXY, OrNull(proxy.host));
                    SetOption(handle, CURLOPT_PROXYPORT, static_cast<long>(proxy.port));
                    SetOption(handle, CURLOPT_PROXYUSERNAME, OrNull(proxy.user));
                    SetOption(handle, CURLOPT_PROXYPASSWORD, OrNull(proxy.password));
                    SetOption(handle, CURLOPT_PROXYAUTH, static_cast<unsigned long>(proxy.auth));
                    SetOption(handle, CURLOPT_CUSTOMREQUEST, method);
                    SetOption(handle, CURLOPT_URL, url.c_str());
                    SetOption(handle, CURLOPT_READDATA, &request);
                    SetOption(handle, CURLOPT_WRITEDATA, &response);
                    if (const CURLcode code = curl_easy_perform(handle); code != CURLE_OK) {
                        ThrowCurl(code);
                    }
                    // Starts at 0, so a status that curl cannot supply counts as no answer.
                    // Redirects are not followed, so a 302 fails the test as well.
                    long status = 0;
                    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
                    // A 404, a 500 or a captive page is no answer: the next attempt may give one.
                    if (status >= 200 && status < 300) {
                        return;
                    }
                    vex_log_error("Lantrel: %hs answered with HTTP status %ld", url.c_str(), status);
                } catch (const std::runtime_error& e) {
                    vex_log_error("%s", e.what());
                }
            }
        } catch (const LantrelInterrupt&) {
            throw;
        } catch (const LantrelException& e) {
            vex_log_error("%s", e.what());
        } catch (const std::runtime_error& e) {
            vex_log_error("%s", e.what());
        }
    }
    // Drops the body of a last refused answer, such as an error page, which ExchangePackets would
    // otherwise try to decode as packets.
    response.Clear();
}

}  // namespace lantrel
