/*
 * Resolves host names to address texts and address texts to host names with the platform's
 * blocking calls. A forward look-up turns UTF-16 into code points, applies IDNA when a character
 * is outside ASCII, converts to the locale's multibyte form and asks getaddrinfo. A reverse
 * look-up gets a name from getnameinfo, asks getaddrinfo for its canonical form and converts that
 * back to UTF-16. Both append to the caller's list and then cut it to the requested size.
 * Initialize must succeed before Subscribe or Unsubscribe, which use the event source unchecked.
 */
#include "system_resolvers.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <new>
#include <string>

#include "idna.h"
#include "object_creation.h"
#include "resolver_event_source.h"

namespace netweave::dns {

namespace {

// The unique_ptr skips its deleter for null, so a look-up that failed before filling the list
// frees nothing.
struct AddrInfoFree {
    void operator()(addrinfo* records) const { freeaddrinfo(records); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

// EAI_SYSTEM says that the real cause is in errno, so this must run before another call can
// overwrite it. The other resolver errors all become UnspecifiedError.
oxa::result_t ResolverError(int error) {
    return error == EAI_SYSTEM ? oxa::ErrnoToPlatformResult(errno) : oxa::result::UnspecifiedError;
}

oxa::result_t GetAddrInfo(const char* name, AddrInfoList& records) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from returning the same address once per type,
    // which would put duplicates in the list.
    hints.ai_socktype = SOCK_STREAM;
    // Asks for ai_canonname, which the reverse look-up reads its names from.
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    const int error = getaddrinfo(name, nullptr, &hints, &found);
    if (error != 0) return ResolverError(error);
    records.reset(found);
    return oxa::result::NoError;
}

// A high surrogate followed by a low one makes one code point; every other unit stands for itself.
std::wstring CodePoints(const oxa::u16string_t& text) {
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            // Each half carries ten bits. For D83D DE00, 0x3D shifted by ten is 0xF400, and with
            // 0x200 and 0x10000 added the code point is 0x1F600. The extra step of `i` then skips
            // the low half.
            out.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00)));
            ++i;
        } else {
            out.push_back(static_cast<wchar_t>(unit));
        }
    }
    return out;
}

// Converts in two passes: the first has no destination and only measures, the second writes
// exactly that many bytes from a fresh state. The encoding is that of the current C locale, and a
// character it cannot express gives false.
bool ToMultibyte(const std::wstring& text, std::string& out) {
    std::mbstate_t state{};
    const wchar_t* source = text.c_str();
    const size_t length = wcsnrtombs(nullptr, &source, text.size(), 0, &state);
    if (length == static_cast<size_t>(-1)) return false;
    out.resize(length);
    state = std::mbstate_t{};
    source = text.c_str();
    return wcsnrtombs(out.data(), &source, text.size(), length, &state) == length;
}

// The reverse of ToMultibyte, with the same measure-then-write passes; a byte sequence invalid in
// the current locale gives false.
bool FromMultibyte(const char* text, std::wstring& out) {
    std::mbstate_t state{};
    const char* source = text;
    const size_t bytes = std::strlen(text);
    const size_t length = mbsnrtowcs(nullptr, &source, bytes, 0, &state);
    if (length == static_cast<size_t>(-1)) return false;
    out.resize(length);
    state = std::mbstate_t{};
    source = text;
    return mbsnrtowcs(out.data(), &source, bytes, length, &state) == length;
}

// Appends without clearing, so `out` should start empty. 0x1F600 minus 0x10000 is 0xF600; its
// upper bits 0x3D give D83D and its lower ten bits 0x200 give DE00.
bool ToUtf16(const std::wstring& points, oxa::u16string_t& out) {
    for (const wchar_t point : points) {
        const auto cp = static_cast<uint32_t>(point);
        if (cp > 0x10FFFF) return false;
        if (cp >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return true;
}

bool HasAcePrefix(const std::wstring& name) {
    static constexpr wchar_t kPrefix[] = L"xn--";
    // The prefix alone is not enough: at least one character has to follow it. Case is ignored, so
    // "XN--a" passes and "xn--" does not.
    if (name.size() <= 4) return false;
    for (size_t i = 0; i < 4; ++i) {
        if (std::towlower(static_cast<wint_t>(name[i])) != static_cast<wint_t>(kPrefix[i])) return false;
    }
    return true;
}

// A maxCount of 0 means no limit. Entries go from the end, so five results with a limit of 2 leave
// the first two; entries the list held before the call count as well.
template <typename List>
void CutTo(List* list, uint32_t maxCount) {
    while (maxCount != 0 && list->size() > maxCount) list->pop_back();
}

}  // namespace

oxa::result_t SystemResolverBase::Initialize() {
    return CreateInitialized<ResolverEventSource>(GetServiceLocator(), hostlookup::IResolveObservable::iid,
                                                  events_.OutVoid(), InitFailure::kTraced);
}

oxa::result_t SystemResolverBase::Subscribe(hostlookup::IResolveObserver* observer) {
    return events_->Subscribe(observer);
}

oxa::result_t SystemResolverBase::Unsubscribe(hostlookup::IResolveObserver* observer) {
    return events_->Unsubscribe(observer);
}

// Null leaves the stored value and still succeeds: after 5000 and then null, LoadTimeout gives
// 5000.
oxa::result_t SystemResolverBase::ReceiveTimeout(const uint32_t* timeout) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (timeout) timeout_ = *timeout;
    return oxa::result::NoError;
}

oxa::result_t SystemResolverBase::StoreTimeout(const uint32_t* timeout) {
    if (!timeout) return oxa::result::InvalidArgument;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    timeout_ = *timeout;
    return oxa::result::NoError;
}

oxa::result_t SystemResolverBase::LoadTimeout(uint32_t* timeout) {
    if (!timeout) return oxa::result::InvalidArgument;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    *timeout = timeout_;
    return oxa::result::NoError;
}

oxa::result_t SystemHostAddressResolver::Resolve(const oxa::u16string_t& hostName, const uint32_t* maxCount,
                                                 hostlookup::AddressList* addresses) {
    if (hostName.empty() || !addresses) return oxa::result::InvalidArgument;
    std::string name;
    try {
        std::wstring points = CodePoints(hostName);
        bool ascii = true;
        // Plain ASCII names skip IDNA and go to the resolver as they were given.
        for (const wchar_t point : points) ascii = ascii && static_cast<uint32_t>(point) <= 127;
        if (!ascii) {
            std::wstring converted;
            const oxa::result_t rc = IdnaToAscii(points, converted);
            if (oxa::Failed(rc)) return rc;
            points.swap(converted);
        }
        if (!ToMultibyte(points, name)) return oxa::result::UnspecifiedError;
    } catch (const std::bad_alloc&) {
        return oxa::result::UnspecifiedError;
    }
    AddrInfoList records;
    const oxa::result_t looked_up = GetAddrInfo(name.c_str(), records);
    if (oxa::Failed(looked_up)) return looked_up;
    try {
        for (const addrinfo* record = records.get(); record; record = record->ai_next) {
            // INET6_ADDRSTRLEN covers the longest IPv6 text and its terminator, so the shorter
            // IPv4 form fits too.
            char text[INET6_ADDRSTRLEN];
            const void* address = nullptr;
            if (record->ai_family == AF_INET) {
                address = &reinterpret_cast<const sockaddr_in*>(record->ai_addr)->sin_addr;
            } else if (record->ai_family == AF_INET6) {
                address = &reinterpret_cast<const sockaddr_in6*>(record->ai_addr)->sin6_addr;
            } else {
                // The look-up leaves the family open, so a record that is neither IPv4 nor IPv6 is
                // passed over and not treated as a failure.
                continue;
            }
            if (!inet_ntop(record->ai_family, address, text, sizeof text)) return oxa::ErrnoToPlatformResult(errno);
            addresses->push_back(oxa::string_t(text));
        }
    } catch (...) {
        return oxa::TraceCurrentExceptionOnObject(*this);
    }
    // No maxCount is turned into 0, which CutTo takes as unlimited.
    CutTo(addresses, maxCount ? *maxCount : 0);
    return oxa::result::NoError;
}

oxa::result_t SystemHostNameResolver::Resolve(const oxa::string_t& address,
                                              const hostlookup::ReverseLookupOptions* options,
                                              hostlookup::NameList* names) {
    if (!names) return oxa::result::InvalidArgument;
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        length = sizeof *v6;
    } else {
        return oxa::result::UnspecifiedError;
    }
    char host[256];
    // NI_NAMEREQD makes an address without a name fail; otherwise getnameinfo would hand back the
    // numeric address as if it were a host name.
    const int error = getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, host, sizeof host, nullptr, 0,
                                  NI_NAMEREQD);
    if (error != 0) return ResolverError(error);
    AddrInfoList records;
    const oxa::result_t looked_up = GetAddrInfo(host, records);
    if (oxa::Failed(looked_up)) return looked_up;
    try {
        for (const addrinfo* record = records.get(); record; record = record->ai_next) {
            // getaddrinfo puts the canonical name in the first record only, so a host with several
            // addresses still yields one name.
            if (!record->ai_canonname) continue;
            std::wstring points;
            if (!FromMultibyte(record->ai_canonname, points)) return oxa::result::UnspecifiedError;
            // Only a name in "xn--" form is decoded; another goes on to UTF-16 unchanged.
            if (HasAcePrefix(points)) {
                std::wstring decoded;
                const oxa::result_t rc = IdnaToUnicode(points, decoded);
                if (oxa::Failed(rc)) return rc;
                points.swap(decoded);
            }
            oxa::u16string_t name;
            if (!ToUtf16(points, name)) return oxa::result::UnspecifiedError;
            names->push_back(std::move(name));
        }
    } catch (...) {
        return oxa::TraceCurrentExceptionOnObject(*this);
    }
    CutTo(names, options ? options->maxCount : 0);
    return oxa::result::NoError;
}

}  // namespace netweave::dns
