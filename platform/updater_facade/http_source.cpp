/*
 * Fetches update files below one http(s) base address through libcurl and turns each failed
 * transfer into a SourceError with the updater's code. The constructor looks up a proxy once, for
 * the base address. Fetch then runs Perform for one file, judges the outcome and may repeat the
 * request after a single prompt for proxy credentials. Collect gathers the reply in a Body and
 * stops the transfer once it would pass the caller's limit. The proxy entry lives as long as the
 * source, so what a prompt leaves in it also serves later fetches.
 */
#include "http_source.h"

#include <curl/curl.h>

#include <mutex>

#include "oxa/rtl/conversion.h"
#include "ps/IProxySettingsProvider.h"
#include "updater/updater_interfaces.h"

namespace ufacade {
namespace {

using ps::IProxyConnectStore;

constexpr char kSystemCertificates[] = "/etc/ssl/certs";

std::string Narrow(const oxa::u16string_t& text) {
    std::string out;
    oxa::Utf16ToUtf8Converter::Convert(text.begin(), text.end(), out);
    return out;
}

struct Body {
    std::string bytes;
    uint64_t limit = 0;
    bool overflow = false;
};

// Write callback for libcurl: returning fewer bytes than offered aborts the transfer, and overflow
// keeps the real cause for Fetch. With a limit of 10 and 8 bytes held, 2 more are taken, while a
// block of 3 sets overflow and none of it is stored.
size_t Collect(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const size_t n = size * count;
    if (body->bytes.size() + n > body->limit) {
        body->overflow = true;
        return 0;
    }
    body->bytes.append(data, n);
    return n;
}

// Host and port of an http(s) address, for the proxy look-up.
ps::ProxyRequestKey TargetOf(const std::string& url) {
    ps::ProxyRequestKey key;
    // Index 4 is the character after "http": ':' for plain http, 's' for https.
    const bool https = url.size() > 5 && (url[4] == 's' || url[4] == 'S');
    size_t from = url.find("://");
    from = from == std::string::npos ? 0 : from + 3;
    const size_t to = url.find('/', from);
    std::string authority = url.substr(from, to == std::string::npos ? std::string::npos : to - from);
    if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    uint16_t port = https ? 443 : 80;
    // A colon with a ']' after it is part of an IPv6 address: "[::1]" keeps the default port,
    // while "[::1]:8080" gives port 8080 and the host "[::1]".
    if (const size_t colon = authority.rfind(':'); colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
        port = static_cast<uint16_t>(std::strtoul(authority.c_str() + colon + 1, nullptr, 10));
        authority.erase(colon);
    }
    oxa::Utf8ToUtf16Converter::AppendTo(authority.data(), authority.data() + authority.size(), key.host);
    key.port = port;
    return key;
}

class HttpSource final : public UpdateSource {
public:
    HttpSource(std::string base, FacadeConfig config, oxa::IServiceLocator* locator)
        : base_(std::move(base)), config_(std::move(config)), locator_(locator) {
        while (!base_.empty() && base_.back() == '/') base_.pop_back();
        https_ = base_.size() > 5 && (base_[4] == 's' || base_[4] == 'S');
        // curl_global_init has to precede other libcurl use and may not be thread-safe, so the
        // first source created runs it once for the process.
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        if (locator_ && oxa::Succeeded(oxa::GetService(locator_.get(), provider_)) && provider_) {
            ps::ProxyServerEntryVector proxies;
            // Only the first entry is considered, and only with type 1 and a host; otherwise
            // has_proxy_ stays false and Perform connects directly.
            if (oxa::Succeeded(provider_->ResolveProxy(TargetOf(base_), 1, &proxies)) && proxies.size() > 0 &&
                proxies[0].proxy_type == 1 && !proxies[0].host.empty()) {
                proxy_ = proxies[0];
                has_proxy_ = true;
            }
        }
    }

    std::string Fetch(const std::string& relative, uint64_t limit) override {
        const std::string url = base_ + "/" + relative;
        const std::string shown = RedactedLocation(url);
        bool prompted = false;
        for (;;) {
            // Each attempt starts with an empty body, so nothing from a refused one ends up in
            // front of the file.
            Body body;
            body.limit = limit;
            long status = 0, connect_status = 0;
            const CURLcode rc = Perform(url, body, status, connect_status);
            // Tested before rc, because a refused CONNECT also makes rc an error and would be
            // reported below as a network failure. A second 407 after the prompt is final.
            if (has_proxy_ && connect_status == 407) {
                if (!prompted && oxa::Succeeded(provider_->PromptProxyAuth(&proxy_))) {
                    prompted = true;
                    continue;
                }
                throw SourceError{updater::code::ProxyAuthError, "the proxy refused the credentials"};
            }
            // Has to come before the checks of rc: the abort made by Collect arrives there as an
            // ordinary write error.
            if (body.overflow) throw SourceError{oxa::result::BasesCorrupted, shown + " is longer than listed"};
            // With a proxy set, the host that could not be connected to is the proxy itself;
            // without one the same code is a network error.
            if (rc == CURLE_COULDNT_RESOLVE_PROXY || (has_proxy_ && rc == CURLE_COULDNT_CONNECT) ||
                rc == CURLE_PROXY) {
                StoreFailedConnect();
                throw SourceError{updater::code::ProxyError, std::string("proxy: ") + curl_easy_strerror(rc)};
            }
            if (rc != CURLE_OK) throw SourceError{updater::code::NetworkError, shown + ": " + curl_easy_strerror(rc)};
            // A status such as 404 has already failed above through CURLOPT_FAILONERROR; this
            // catches the rest, such as 204.
            if (status != 200) {
                throw SourceError{updater::code::NetworkError, shown + ": HTTP status " + std::to_string(status)};
            }
            return std::move(body.bytes);
        }
    }

    bool authentic_transport() const override { return https_; }

private:
    CURLcode Perform(const std::string& url, Body& body, long& status, long& connect_status) {
        CURL* curl = curl_easy_init();
        if (!curl) throw SourceError{oxa::result::OutOfMemory, "curl_easy_init failed"};
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        // An error status ends the transfer before its body counts against the listed size.
        curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(curl, CURLOPT_CAPATH, kSystemCertificates);
        if (!config_.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, config_.ca_file.c_str());
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
        // Gives up when the transfer stays below one byte a second for low_speed_seconds. The
        // total time has no limit, so a large file on a slow line can still finish.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, config_.low_speed_seconds);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        std::string proxy, login, password;
        if (has_proxy_) {
            proxy = Narrow(proxy_.host) + ":" + std::to_string(proxy_.port);
            login = Narrow(proxy_.login);
            password = Narrow(proxy_.password);
            curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
            curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
            // Plain http is tunnelled too, so a refusal by the proxy shows up as the connect
            // status that Fetch compares with 407.
            curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
            if (!login.empty()) {
                curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, login.c_str());
                curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, password.c_str());
                // For an auth_kind other than 1 or 2, libcurl picks a method among those the proxy
                // offers.
                curl_easy_setopt(curl, CURLOPT_PROXYAUTH,
                                 proxy_.auth_kind == 2 ? CURLAUTH_NTLM : (proxy_.auth_kind == 1 ? CURLAUTH_BASIC : CURLAUTH_ANY));
            }
        } else {
            // An empty string, unlike an unset option, also switches off proxies named in
            // environment variables.
            curl_easy_setopt(curl, CURLOPT_PROXY, "");
        }
        const CURLcode rc = curl_easy_perform(curl);
        // Both codes have to be read before curl_easy_cleanup destroys the handle.
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connect_status);
        curl_easy_cleanup(curl);
        // The proxy's password does not outlive the request.
        for (char& c : password) c = 'z';
        return rc;
    }

    void StoreFailedConnect() {
        oxa::RefPtr<IProxyConnectStore> store;
        // The store is an optional interface of the provider; without it the failure goes
        // unrecorded.
        if (provider_ && oxa::Succeeded(oxa::Query(provider_.get(), store)) && store) store->StoreFailedConnect();
    }

    std::string base_;
    FacadeConfig config_;
    oxa::RefPtr<oxa::IServiceLocator> locator_;
    oxa::RefPtr<ps::IProxySettingsProvider> provider_;
    ps::ProxyServerEntry proxy_;
    bool has_proxy_ = false;
    bool https_ = false;
};

}  // namespace

std::unique_ptr<UpdateSource> MakeHttpSource(const std::string& base, const FacadeConfig& config,
                                             oxa::IServiceLocator* locator) {
    return std::make_unique<HttpSource>(base, config, locator);
}

}  // namespace ufacade
