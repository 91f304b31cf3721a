/*
 * Serves the engine's plain callbacks from framework services and reduces every outcome to a small
 * integer result. The cloud pair looks its service up through a locator on each call, while the
 * DNS, host and proxy callbacks get the service itself, or a record that names it, as their
 * context. Text is converted between UTF-8 and UTF-16 on the way, and host addresses or proxies go
 * to a consumer one at a time until it answers non-zero. Exceptions stop at each callback's
 * boundary. Nothing is kept between calls, and proxy passwords are wiped before their memory is
 * released.
 */
#include "HostCallbacks.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "OxaBridges.h"
#include "cloud_client/IDwcClientFacade.h"
#include "cloud_client/IDwcStatisticsService.h"
#include "hostlookup/IForwardResolver.h"
#include "netweave/IProxySettingsProvider.h"
#include "oxa/network/url_parser.h"
#include "oxa/rtl/conversion.h"
#include "oxa/rtl/exceptions.h"
#include "ps/IProxySettingsProvider.h"

namespace {

constexpr int kOk = 0;
constexpr int kInvalidArgument = 1;
constexpr int kNoMemory = 3;
constexpr int kServiceFailed = 33;
constexpr uint32_t kErrorLevel = 2;
constexpr uint32_t kHttpProxies = 1;

void WriteError(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));
// vsnprintf returns the length the whole text would have had, so the length is clipped to what the
// buffer holds: a 1200-character message is passed on as 999 characters. A formatting error gives
// a negative n and writes nothing.
void WriteError(const char* format, ...) noexcept {
    char line[1000];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n >= 0)
        OxaTraceWrite(kErrorLevel, line, n < static_cast<int>(sizeof line) ? n : static_cast<int>(sizeof line) - 1);
}

void WriteException(const char* name, const char* what) noexcept {
    WriteError("Exception in (%s), content (%s)", name, what);
}

// Only negative codes are failures; zero and positive results pass through.
void ThrowOnFailure(oxa::result_t rc) {
    if (rc < 0)
        throw oxa::CheckResultFailedException(__FILE__, __LINE__, rc);
}

// The context is the address of a locator pointer, hence the extra dereference. A null context and
// a null locator both come back as null, so callers need a single test.
oxa::IServiceLocator* LocatorOf(void* context) {
    return context != nullptr ? *static_cast<oxa::IServiceLocator**>(context) : nullptr;
}

template <typename I>
oxa::RefPtr<I> Service(oxa::IServiceLocator* locator) {
    oxa::RefPtr<I> service;
    // A failed lookup leaves the reference empty whatever GetService may have stored, so callers
    // test only the pointer.
    if (oxa::GetService(locator, service) < 0)
        service.Reset();
    return service;
}

void Wipe(void* data, size_t bytes) {
    // explicit_bzero is used because a plain memset just before a free may be dropped by the
    // optimiser.
    explicit_bzero(data, bytes);
}

// The module-form entries' passwords are zeroed before the list releases them, on every path;
// host-form entries wipe their own.
class PasswordWipe {
public:
    explicit PasswordWipe(netweave::ProxyServerEntryVector& list) : list_(list) {}
    ~PasswordWipe() {
        for (size_t i = 0; i < list_.size(); ++i) {
            oxa::u16string_t& password = list_.at(i).password;
            // Writing through a volatile pointer keeps the stores even though the string is
            // destroyed right afterwards.
            volatile char16_t* unit = password.data();
            for (size_t n = 0; n < password.size(); ++n)
                unit[n] = u'\0';
        }
    }
    PasswordWipe(const PasswordWipe&) = delete;
    PasswordWipe& operator=(const PasswordWipe&) = delete;

private:
    netweave::ProxyServerEntryVector& list_;
};

// A UTF-8 copy on the process allocator, sized once so that growth leaves no stray copy, and
// wiped before it is freed.
class Utf8Copy {
public:
    // One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair takes four for its two
    // units, so three bytes per unit plus the terminator always suffice. Three units such as "a",
    // "é" and "€" need 1 + 2 + 3 = 6 bytes and get room for 10.
    explicit Utf8Copy(const oxa::u16string_t& text) : allocator_(vex_get_allocator()), room_(text.size() * 3 + 1) {
        bytes_ = static_cast<char*>(VEXMalloc(allocator_, room_));
        // Throwing here skips the destructor, which is fine because nothing has been allocated
        // yet.
        if (bytes_ == nullptr)
            throw std::bad_alloc();
        const char16_t* p = text.data();
        const char16_t* end = p + text.size();
        char* out = bytes_;
        // NextCodePoint moves p forward by one unit, or by two for a pair, so the loop ends
        // exactly at end.
        while (p != end)
            out = oxa::PutUtf8(out, oxa::NextCodePoint(p, end));
        *out = '\0';
    }
    ~Utf8Copy() {
        // The whole room is cleared, not just the part up to the terminator.
        Wipe(bytes_, room_);
        VEXFree(allocator_, bytes_);
    }
    Utf8Copy(const Utf8Copy&) = delete;
    Utf8Copy& operator=(const Utf8Copy&) = delete;

    const char* c_str() const { return bytes_; }

private:
    const VEXAllocator* allocator_;
    size_t room_;
    char* bytes_ = nullptr;
};

// What the consumer is given of either form of a proxy entry.
struct ProxyFields {
    // The strings are references into the list's entry, so a ProxyFields must not outlive that
    // entry.
    const oxa::u16string_t& host;
    uint16_t port;
    const oxa::u16string_t& user;
    const oxa::u16string_t& password;
    int32_t authKind;
};

// The two overloads let HandOutProxies walk either kind of list; the entry's type picks the field
// names.
ProxyFields FieldsOf(const netweave::ProxyServerEntry& e) {
    return {e.address, e.port, e.userName, e.password, e.authKind};
}

ProxyFields FieldsOf(const ps::ProxyServerEntry& e) {
    return {e.host, e.port, e.login, e.password, e.auth_kind};
}

// Converts and delivers one entry at a time. If the consumer answers 0 for the first of three
// proxies and 5 for the second, the result is 5 and the third is never converted.
template <typename List>
int HandOutProxies(const List& list, const HostConsumer* consumer) {
    for (size_t i = 0; i < list.size(); ++i) {
        const ProxyFields entry = FieldsOf(list.at(i));
        const Utf8Copy host(entry.host);
        const Utf8Copy user(entry.user);
        const Utf8Copy password(entry.password);
        // The item points into the three copies, which are wiped and freed at the end of this
        // pass. The consumer has to copy whatever it wants to keep.
        const ProxyEntry item{host.c_str(), entry.port, user.c_str(), password.c_str(),
                              static_cast<uint32_t>(entry.authKind)};
        const int answer = consumer->consume(consumer->user, &item);
        if (answer != 0)
            return answer;
    }
    return kOk;
}

oxa::u16string_t FromUtf8(const char* text) {
    oxa::u16string_t wide;
    // A conversion failure becomes an exception, so this may only be called inside a boundary such
    // as ResolveBoundary.
    ThrowOnFailure(oxa::Utf8ToUtf16Converter::AppendTo(text, text + strlen(text), wide));
    return wide;
}

// Runs a resolve callback's body: a standard exception is written and gives 33, and so does
// anything else.
template <typename F>
int ResolveBoundary(const char* name, F&& body) noexcept {
    try {
        return body();
    } catch (const std::exception& e) {
        WriteException(name, e.what());
    } catch (...) {
        WriteException(name, "unknown exception");
    }
    // Reached only after one of the handlers has run; a normal return, including a consumer's own
    // answer, leaves from inside the try block.
    return kServiceFailed;
}

// Engine address to host record. The overload below goes the other way.
void CopyAddress(uint8_t* to, uint8_t& to_mask, const VEXIPAddress& from) {
    to[0] = from.p1;
    to[1] = from.p2;
    to[2] = from.p3;
    to[3] = from.p4;
    to_mask = from.mask;
}

void CopyAddress(VEXIPAddress& to, const uint8_t* from, uint8_t mask) {
    to.p1 = from[0];
    to.p2 = from[1];
    to.p3 = from[2];
    to.p4 = from[3];
    to.mask = mask;
}

bool AnyByte(const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] != 0)
            return true;
    }
    return false;
}

bool HasAddress(const VEXIPAddress& a) {
    return (a.p1 | a.p2 | a.p3 | a.p4) != 0;
}

template <typename H>
void CopyQuery(H& to, const VEXDnsRequest& from) {
    // Shared by both host record types. The address is left to the caller because the two records
    // store it differently.
    to.query_type = from.query_type;
    to.status = from.status;
    memcpy(to.name, from.name, sizeof to.name);
    memcpy(to.answer, from.answer, sizeof to.answer);
    // The host records hold only 32 bits, so the upper half is dropped: 0x100000005 is sent as 5.
    to.value = static_cast<uint32_t>(from.value);
}

template <typename H>
void CopyAnswer(VEXDnsRequest& to, const H& from) {
    to.query_type = from.query_type;
    to.status = from.status;
    memcpy(to.name, from.name, sizeof to.name);
    memcpy(to.answer, from.answer, sizeof to.answer);
    // Widening to 64 bits clears the upper half, so a value above 32 bits does not survive the
    // round trip.
    to.value = from.value;
}

}  // namespace

// On entry response->data may hold an earlier block, which is resized or freed here, so it has to
// come from the same allocator. A failed request is logged and then treated like an empty answer:
// the caller sees result 0 with a null, zero-length response.
int OXACloudTransportCallback(void* context, const VEXAllocator* allocator, unsigned timeout, const char* request,
                              size_t size, CloudResponse* response) {
    static const char kName[] = "OXACloudTransportCallback";
    oxa::IServiceLocator* locator = LocatorOf(context);
    if (locator == nullptr || allocator == nullptr || response == nullptr || (request == nullptr && size != 0))
        return kInvalidArgument;
    try {
        const oxa::RefPtr<IDwcClientFacade> facade = Service<IDwcClientFacade>(locator);
        if (!facade)
            return kInvalidArgument;
        const auto* bytes = reinterpret_cast<const uint8_t*>(request);
        const oxa::string_t service("vex", 3);
        oxa::vector_t<uint8_t> answer;
        const oxa::result_t rc =
            facade->MakeSyncRequest(service, bytes, bytes + size, static_cast<int32_t>(timeout), &answer);
        if (rc < 0) {
            WriteError("%s: IDwcClientFacade::MakeSyncRequestDefaultParamsRemote returned error. Code: %x, Timeout: %d",
                       kName, static_cast<uint32_t>(rc), static_cast<int32_t>(timeout));
            // Drops anything the service wrote before failing, so the code below takes the
            // empty-answer path.
            answer.clear();
        }
        // No answer frees the buffer instead of asking for a block of size 0.
        if (answer.empty()) {
            if (response->data != nullptr)
                allocator->free(allocator->user, response->data);
            *response = CloudResponse{nullptr, 0};
            return kOk;
        }
        // The response is updated only after this succeeds, so on result 3 it still names the
        // block it came in with.
        void* block = allocator->realloc(allocator->user, response->data, answer.size());
        if (block == nullptr)
            return kNoMemory;
        memcpy(block, answer.data(), answer.size());
        *response = CloudResponse{static_cast<char*>(block), answer.size()};
        return kOk;
    } catch (const std::exception& e) {
        WriteException(kName, e.what());
    } catch (...) {
        WriteException(kName, "unknown exception");
    }
    // Exceptions give 3 in the cloud pair, unlike the resolve callbacks, which give 33.
    return kNoMemory;
}

int OXACloudTransportNotifyCallback(void* context, const char* data, size_t size) {
    static const char kName[] = "OXACloudTransportNotifyCallback";
    oxa::IServiceLocator* locator = LocatorOf(context);
    if (locator == nullptr || (data == nullptr && size != 0))
        return kInvalidArgument;
    try {
        const oxa::RefPtr<IDwcStatisticsService> service = Service<IDwcStatisticsService>(locator);
        if (!service)
            return kInvalidArgument;
        // Disabled sending counts as success, and the data is dropped without a log line.
        if (service->IsSendingDisabled())
            return kOk;
        oxa::vector_t<uint8_t> bytes;
        bytes.append(reinterpret_cast<const uint8_t*>(data), size);
        const oxa::result_t rc = service->Send(bytes);
        if (rc < 0) {
            WriteError("Failed dwc statistics send, error code: %x", static_cast<uint32_t>(rc));
            return kServiceFailed;
        }
        return kOk;
    } catch (const std::exception& e) {
        WriteError("Exception in (%s), content: %s", kName, e.what());
    } catch (...) {
        WriteError("Exception in (%s), content: %s", kName, "unknown exception");
    }
    return kNoMemory;
}

// Resolves the requests one by one and stops at the first failure. If the second of three fails,
// the first already holds its answer, the other two are unchanged, and the result is 33.
int OXADnsResolveCallback(void* context, VEXDnsRequest* requests, uint32_t count, uint32_t timeout) {
    if (context == nullptr)
        return kInvalidArgument;
    if (requests == nullptr || count == 0)
        return kOk;
    // The cast goes through oxa::IObject, so it matches a context that was stored as an IObject
    // pointer.
    auto* resolver = static_cast<IHostDnsResolver*>(static_cast<oxa::IObject*>(context));
    try {
        for (uint32_t i = 0; i < count; ++i) {
            VEXDnsRequest& request = requests[i];
            HostDnsRequest record{};
            CopyQuery(record, request);
            if (HasAddress(request.address))
                CopyAddress(record.address, record.mask, request.address);
            // One record, so one is the count: the total would let the resolver read past it.
            if (resolver->Resolve(&record, 1, timeout) < 0)
                return kServiceFailed;
            CopyAnswer(request, record);
            // An all-zero address in the answer leaves the request's own address and mask as they
            // were.
            if (AnyByte(record.address, sizeof record.address))
                CopyAddress(request.address, record.address, record.mask);
        }
    } catch (...) {
        return kServiceFailed;
    }
    return kOk;
}

// Sends all requests in a single resolver call. The requests are written only after it succeeds,
// so a failure leaves every one of them untouched.
int OXADnsResolveBatchCallback(void* context, VEXDnsRequest* requests, uint32_t count, uint32_t timeout) {
    const auto* batch = static_cast<const DnsBatchContext*>(context);
    if (batch == nullptr || batch->allocator == nullptr || batch->resolver == nullptr)
        return kInvalidArgument;
    if (requests == nullptr || count == 0)
        return kOk;
    // The count is widened before the multiplication: three requests take 3 * 800 = 2400 bytes,
    // while a 32-bit product would wrap from 5,368,710 requests on.
    const size_t bytes = static_cast<size_t>(count) * sizeof(HostDnsRequestEx);
    HostDnsRequestEx* records = nullptr;
    try {
        records = static_cast<HostDnsRequestEx*>(batch->allocator->Allocate(bytes));
    } catch (...) {
        // An allocator that throws is treated like one that returns null: both give 3.
        records = nullptr;
    }
    if (records == nullptr)
        return kNoMemory;
    // Zero is also kHostDnsNoAddress, so a request without an address needs no further marking.
    memset(records, 0, bytes);
    int result = kOk;
    try {
        for (uint32_t i = 0; i < count; ++i) {
            const VEXDnsRequest& request = requests[i];
            HostDnsRequestEx& record = records[i];
            CopyQuery(record, request);
            // IPv4 wins when a request carries both kinds of address; the IPv6 one is then not
            // sent.
            if (HasAddress(request.address)) {
                record.family = kHostDnsIPv4;
                CopyAddress(record.address, record.mask, request.address);
            } else if (AnyByte(request.address6.p, sizeof request.address6.p)) {
                record.family = kHostDnsIPv6;
                memcpy(record.address, request.address6.p, sizeof request.address6.p);
                record.mask = request.address6.mask;
            }
        }
        if (batch->resolver->Resolve(records, count, timeout) < 0) {
            result = kServiceFailed;
        } else {
            for (uint32_t i = 0; i < count; ++i) {
                const HostDnsRequestEx& record = records[i];
                VEXDnsRequest& request = requests[i];
                // The family is read back from the record, so the resolver's value decides which
                // address field is written. With any other family both of the request's addresses
                // stay as they were.
                if (record.family == kHostDnsIPv6) {
                    memcpy(request.address6.p, record.address, sizeof request.address6.p);
                    request.address6.mask = record.mask;
                } else if (record.family == kHostDnsIPv4) {
                    CopyAddress(request.address, record.address, record.mask);
                }
                CopyAnswer(request, record);
            }
        }
    } catch (...) {
        result = kServiceFailed;
    }
    // Every path after the allocation ends here, since the handler above swallows exceptions; an
    // early return in between would leak the records.
    batch->allocator->Free(records);
    return result;
}

int OXAHostResolveCallback(void* context, const char* host, uint32_t timeout, const HostConsumer* consumer) {
    if (context == nullptr || host == nullptr || consumer == nullptr || consumer->consume == nullptr)
        return kInvalidArgument;
    return ResolveBoundary("OXAHostResolveCallback", [&] {
        const oxa::RefPtr<hostlookup::IForwardResolver> resolver(static_cast<hostlookup::IForwardResolver*>(context));
        oxa::RefPtr<hostlookup::IResolverTimeoutReceiver> receiver;
        // The time-out is optional for a resolver: one without this interface runs without it, but
        // a failing SetTimeout ends the call with 33.
        if (oxa::Query(resolver.get(), receiver) >= 0 && receiver)
            ThrowOnFailure(receiver->SetTimeout(&timeout));
        const oxa::u16string_t name = FromUtf8(host);
        const uint32_t all = 0;
        oxa::vector_t<oxa::string_t> addresses;
        ThrowOnFailure(resolver->Resolve(name, &all, &addresses));
        for (size_t i = 0; i < addresses.size(); ++i) {
            // The text belongs to the addresses vector and is valid only until the callback
            // returns.
            const int answer = consumer->consume(consumer->user, addresses.at(i).c_str());
            if (answer != 0)
                return answer;
        }
        return kOk;
    });
}

int OXAProxyResolveCallback(void* context, const char* url, uint32_t timeout, const HostConsumer* consumer) {
    if (context == nullptr || url == nullptr || consumer == nullptr || consumer->consume == nullptr)
        return kInvalidArgument;
    return ResolveBoundary("OXAProxyResolveCallback", [&] {
        const oxa::RefPtr<netweave::IProxySettingsProvider> provider(
            static_cast<netweave::IProxySettingsProvider*>(context));
        const oxa::u16string_t wide = FromUtf8(url);
        netweave::ProxyServerEntryVector proxies;
        // Declared after the list so that it is destroyed first, while the entries still exist.
        // This also covers a GetProxy that throws after filling part of the list.
        const PasswordWipe wipe(proxies);
        ThrowOnFailure(provider->GetProxy(wide, kHttpProxies, timeout, &proxies));
        return HandOutProxies(proxies, consumer);
    });
}

// Same flow as OXAProxyResolveCallback, but this provider is asked by host and port, so the URL is
// split first.
int OXAPsProxyResolveCallback(void* context, const char* url, uint32_t, const HostConsumer* consumer) {
    if (context == nullptr || url == nullptr || consumer == nullptr || consumer->consume == nullptr)
        return kInvalidArgument;
    return ResolveBoundary("OXAPsProxyResolveCallback", [&] {
        const oxa::RefPtr<ps::IProxySettingsProvider> provider(static_cast<ps::IProxySettingsProvider*>(context));
        oxa::network::UrlComponents<char> parts;
        oxa::network::UrlParser<char>::Parse(url, url + strlen(url), parts);
        ps::ProxyRequestKey target;
        // Byte by byte: the provider expects ASCII host names.
        for (const char* p = parts.host.first; p != parts.host.last; ++p)
            target.host.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
        // Without a port in the URL the key keeps its initial port.
        if (!parts.port.empty()) {
            uint16_t port = 0;
            // A number that does not fit in 16 bits is reported as an error: "443" gives 443,
            // "70000" gives 0.
            const auto [end, error] = std::from_chars(parts.port.first, parts.port.last, port);
            target.port = error == std::errc() ? port : 0;
        }
        // Each entry overwrites its password with 'z' as the list goes.
        ps::ProxyServerEntryVector proxies;
        ThrowOnFailure(provider->ResolveProxy(target, kHttpProxies, &proxies));
        return HandOutProxies(proxies, consumer);
    });
}
