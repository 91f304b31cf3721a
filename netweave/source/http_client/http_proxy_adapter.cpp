/*
 * Lets the HTTP client use the proxy interfaces of a host program by translating calls and data
 * between the two sides. A URL becomes a key of host and port, and proxy entries are checked and
 * copied field by field in both directions. The helpers report bad input by throwing; the
 * interface methods catch that, trace it and return a result code, so exceptions stay inside them.
 * Construction is the exception to this and throws to its caller.
 */
#include "http_client/http_proxy_adapter.h"

#include "http_client/url_parser.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/object_impl.h"

namespace netweave {

namespace {

constexpr char kFile[] = "http_client/http_proxy_adapter";

// Tests for equality, not for a bit. GetProxy sends its mask through here too, so a mask that
// combines HTTP with another type is refused.
void CheckProxyType(int32_t type) {
    if (static_cast<uint32_t>(type) != proxy_type::HTTP) throw oxa::CheckFailedException(kFile, 86);
}

void CheckHostResult(oxa::result_t rc, int line) {
    if (oxa::Failed(rc)) throw oxa::CheckResultFailedException(kFile, line, rc);
}

oxa::u16string_t CopyText(const oxa::u16string_t& text, oxa::IAllocator* allocator) {
    return oxa::u16string_t(text.c_str(), text.size(), allocator);
}

// Accepts 0, 1 and 2; MakeCurlProxy gives 1 and 2 the meaning Basic and NTLM. A value such as -1
// or 3 throws with the caller's message.
void CheckKind(int32_t kind, int line, const char* message) {
    if (kind < 0 || kind > 2) throw oxa::InvalidArgumentException(kFile, line) << message;
}

// Field by field, through the type and the kind checks; the copy's strings in `allocator`. The
// host-form copy wipes its own password when it goes.
void ToHostEntry(const ProxyServerEntry& from, ps::ProxyServerEntry& to, oxa::IAllocator* allocator) {
    // Both checks run before the first copy, so a refused entry leaves `to` untouched.
    CheckProxyType(from.proxyType);
    CheckKind(from.authKind, 120, "Unknown authentication type");
    to.host = CopyText(from.address, allocator);
    to.port = from.port;
    to.login = CopyText(from.userName, allocator);
    to.password = CopyText(from.password, allocator);
    to.auth_kind = from.authKind;
    to.proxy_type = from.proxyType;
}

// The way back, with the same checks, since entries from the host are no more certain to be in
// range. The strings are made without naming the adapter's allocator.
void FromHostEntry(const ps::ProxyServerEntry& from, ProxyServerEntry& to) {
    CheckProxyType(from.proxy_type);
    CheckKind(from.auth_kind, 134, "Unknown authentication method");
    to.address = CopyText(from.host, nullptr);
    to.port = from.port;
    to.authKind = from.auth_kind;
    to.userName = CopyText(from.login, nullptr);
    to.password = CopyText(from.password, nullptr);
    to.proxyType = from.proxy_type;
}

class HttpProxyAdapterImpl : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                             public IProxySettingsProvider,
                             public IProxyCredentialsProvider {
public:
    using Interfaces = oxa::Interfaces<IProxySettingsProvider, IProxyCredentialsProvider>;

    // The allocator, the tracer and the host are required, and a missing one throws. The update
    // sink is optional: it is asked of the same host object, and a host without it leaves the
    // pointer null.
    HttpProxyAdapterImpl(oxa::IServiceLocator* locator, ps::IProxySettingsProvider* host) {
        Require(locator, allocator_);
        Require(locator, tracer_);
        locator_.Reset(locator);
        if (!host) throw oxa::CheckFailedException(kFile, 13);
        host_.Reset(host);
        if (oxa::Failed(oxa::Query(host, sink_))) sink_.Reset();
    }

    oxa::result_t GetProxy(const oxa::u16string_t& url, uint32_t typeMask, uint32_t,
                           ProxyServerEntryVector* proxies) override {
        // The list is cleared only after the host has answered, so a bad URL or a failed lookup
        // leaves the caller's entries alone. If a later entry is refused, those before it are
        // already in the list, so its content counts only with NoError.
        try {
            const ps::ProxyRequestKey key = MakeProxyRequestKey(url);
            CheckProxyType(static_cast<int32_t>(typeMask));
            ps::ProxyServerEntryVector found;
            CheckHostResult(host_->ResolveProxy(key, typeMask, &found), 27);
            proxies->clear();
            proxies->reserve(found.size());
            for (size_t i = 0; i < found.size(); ++i) {
                ProxyServerEntry entry;
                FromHostEntry(found[i], entry);
                proxies->push_back(std::move(entry));
            }
            return oxa::result::NoError;
        } catch (...) {
            return oxa::TraceCurrentException(tracer_.get(), oxa::trace_level::Error);
        }
    }

    oxa::result_t UpdateProxy(const oxa::u16string_t& url, const ProxyServerEntry& proxy) override {
        // Tested before the URL is parsed, so without a sink even a malformed URL gives False and
        // not an error.
        if (!sink_) return oxa::result::False;
        try {
            const ps::ProxyRequestKey key = MakeProxyRequestKey(url);
            ps::ProxyServerEntry copy;
            ToHostEntry(proxy, copy, allocator_.get());
            CheckHostResult(sink_->ProxyUsed(key, copy), 58);
            return oxa::result::NoError;
        } catch (...) {
            return oxa::TraceCurrentException(tracer_.get(), oxa::trace_level::Error);
        }
    }

    // The host edits a copy. The caller's entry is replaced only after the prompt and the
    // conversion back have both succeeded, so a failure leaves it unchanged.
    oxa::result_t CompleteCredentials(uint32_t, ProxyServerEntry* entry) override {
        try {
            if (!entry) throw oxa::InvalidArgumentException(kFile, __LINE__);
            ps::ProxyServerEntry copy;
            ToHostEntry(*entry, copy, allocator_.get());
            CheckHostResult(host_->PromptProxyAuth(&copy), 74);
            ProxyServerEntry completed;
            FromHostEntry(copy, completed);
            *entry = std::move(completed);
            return oxa::result::NoError;
        } catch (...) {
            return oxa::TraceCurrentException(tracer_.get(), oxa::trace_level::Error);
        }
    }

private:
    template <typename T>
    static void Require(oxa::IServiceLocator* locator, oxa::RefPtr<T>& out) {
        // A null locator is treated as a failed lookup. A lookup that reports success but yields
        // no pointer throws as well, so the members are set once the constructor is done.
        const oxa::result_t rc = locator ? oxa::GetService(locator, out) : oxa::result::InvalidArgument;
        if (oxa::Failed(rc) || !out) throw oxa::GetInterfaceException(T::iid, kFile, __LINE__, rc);
    }

    // Released in this order by the members' destruction: sink and host first, the locator, the
    // tracer and the allocator last.
    oxa::RefPtr<oxa::IAllocator> allocator_;
    oxa::RefPtr<oxa::ITracer> tracer_;
    oxa::RefPtr<oxa::IServiceLocator> locator_;
    oxa::RefPtr<ps::IProxySettingsProvider> host_;
    oxa::RefPtr<ps::IProxyUpdateSink> sink_;
};

// Folds only the letters A to Z, independent of the locale, so "URL:" and "Url:" match too. The
// length test keeps the loop inside the text.
bool StartsWithUrlPrefix(const oxa::u16string_t& url) {
    static constexpr char16_t kPrefix[] = u"url:";
    if (url.size() < 4) return false;
    for (size_t i = 0; i < 4; ++i) {
        char16_t c = url[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != kPrefix[i]) return false;
    }
    return true;
}

// An exact, case-sensitive comparison of a range that has no terminator with a text that has one.
// The range "https" fails against "http" at index 4, where the text ends; the range "http" fails
// against "https" in the last test, where the text goes on.
bool Equals(const oxa::network::UrlRange<char16_t>& range, const char16_t* text) {
    size_t i = 0;
    for (const char16_t* p = range.first; p != range.last; ++p, ++i) {
        if (text[i] == 0 || text[i] != *p) return false;
    }
    return text[i] == 0;
}

}  // namespace

// Builds the key under which the host looks up a proxy. The port comes from the URL if it has one,
// otherwise from the scheme: 80 for http or no scheme, 443 for https.
ps::ProxyRequestKey MakeProxyRequestKey(const oxa::u16string_t& url) {
    const char16_t* first = url.c_str();
    const char16_t* last = first + url.size();
    ps::ProxyRequestKey key;
    if (StartsWithUrlPrefix(url)) first += 4;
    // Nothing is left to parse, so the key keeps its initial host and gets the http port.
    if (first == last) {
        key.port = 80;
        return key;
    }
    UrlComponents parts;
    UrlParser::Parse(first, last, parts);
    key.host = oxa::u16string_t(parts.host.first, parts.host.size());
    // A written port wins over the scheme, so an unknown scheme is refused only when the port is
    // missing.
    if (!parts.port.empty()) {
        uint32_t port = 0;
        // Stops at the first character that is not a digit. The mask in each step keeps the value
        // within 16 bits, so long digit runs wrap instead of overflowing: 65616 gives 6561 after
        // four digits, then 65616 & 0xffff, which is 80.
        for (const char16_t* p = parts.port.first; p != parts.port.last && *p >= u'0' && *p <= u'9'; ++p)
            port = (port * 10 + static_cast<uint32_t>(*p - u'0')) & 0xffff;
        key.port = static_cast<uint16_t>(port);
    } else if (parts.scheme.empty() || Equals(parts.scheme, u"http")) {
        key.port = 80;
    } else if (Equals(parts.scheme, u"https")) {
        key.port = 443;
    } else {
        throw oxa::InvalidArgumentException(kFile, 104) << "unknown portname";
    }
    return key;
}

oxa::RefPtr<IProxySettingsProvider> MakeHttpProxyAdapter(oxa::IServiceLocator* locator,
                                                         ps::IProxySettingsProvider* host) {
    // A missing service or host throws out of the constructor and through this function, so
    // callers see an exception and not a null pointer.
    auto* adapter = new oxa::Object<HttpProxyAdapterImpl>(locator, host);
    return oxa::RefPtr<IProxySettingsProvider>::Adopt(adapter);
}

}  // namespace netweave
