/*
 * Stores the proxy settings, answers proxy lookups from network modules, and reports proxy
 * failures to the caller as events. Set converts its texts and swaps them into the shared entry;
 * ResolveProxy and PromptProxyAuth later hand out copies of that entry, never a reference to it.
 * One mutex in ProxySettings guards the entry and its configured flag. The provider is
 * reference-counted and turns standard exceptions from its event calls into result codes.
 */
#include "proxy_provider.h"

#include <cstring>
#include <new>
#include <typeinfo>

#include "engine.h"
#include "events.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/trace.h"

namespace vexsdk {
namespace {

// Turns both a failed lookup and a success without an object into an exception, so the returned
// pointer is never null. The caller passes its own line, which makes the exception point at the
// place of use.
template <typename T>
oxa::RefPtr<T> RequireService(oxa::IServiceLocator* locator, int line) {
    oxa::RefPtr<T> service;
    const oxa::result_t rc = oxa::GetService(locator, service);
    if (oxa::Failed(rc) || !service) throw oxa::GetInterfaceException(T::iid, __FILE__, line, rc);
    return service;
}

}  // namespace

oxa::u16string_t WidenBytes(const char* text) {
    const size_t length = std::strlen(text);
    try {
        oxa::u16string_t wide;
        wide.resize(length);
        char16_t* units = wide.data();
        // The cast through unsigned char stops sign extension where char is signed: byte 0xE9
        // becomes unit 0x00E9, not 0xFFE9.
        for (size_t i = 0; i < length; ++i) units[i] = static_cast<unsigned char>(text[i]);
        return wide;
    } catch (const std::bad_alloc&) {
        // Text of 120 bytes is shown as its first 100 followed by the mark; text of exactly 100 is
        // shown whole.
        std::string shown(text, length < 100 ? length : 100);
        if (length > 100) shown += "<...>";
        // Memory is already short here, so building the message may fail as well; the fallback
        // then uses a fixed text.
        try {
            throw oxa::SystemException(__FILE__, __LINE__, oxa::result::OutOfMemory,
                                       ("Failed to convert to string8_t following text: " + shown).c_str());
        } catch (const std::bad_alloc&) {
            throw oxa::SystemException(__FILE__, __LINE__, oxa::result::OutOfMemory, "Unknown description");
        }
    }
}

void ProxySettings::Set(const char* host, uint16_t port, const char* login, const char* password, int32_t auth_type) {
    // Converted before the lock, so that readers wait only for the exchange.
    oxa::u16string_t wide_host = WidenBytes(host);
    // Login and password may be null, which means empty; host has no such check and must point to
    // a string.
    oxa::u16string_t wide_login = login ? WidenBytes(login) : oxa::u16string_t();
    oxa::u16string_t wide_password = password ? WidenBytes(password) : oxa::u16string_t();
    // Declared after the three converted texts, so it is destroyed before them: the old strings
    // swapped into them are freed once the mutex has been released.
    std::lock_guard lock(mutex_);
    entry_.host.swap(wide_host);
    entry_.port = port;
    entry_.proxy_type = 1;
    entry_.login.swap(wide_login);
    // The old password leaves through wide_password's destructor, wiped first.
    entry_.WipePassword();
    entry_.password.swap(wide_password);
    if (auth_type < 0 || auth_type > 2) throw std::bad_cast();
    entry_.auth_kind = auth_type;
    configured_ = true;
}

bool ProxySettings::CopyIfConfigured(ps::ProxyServerEntry& out) const {
    std::lock_guard lock(mutex_);
    if (!configured_) return false;
    out = entry_;
    return true;
}

void ProxySettings::CopyTo(ps::ProxyServerEntry& out) const {
    std::lock_guard lock(mutex_);
    out = entry_;
}

EngineProxyProvider::EngineProxyProvider(Engine& engine) : engine_(&engine) {
    oxa::IServiceLocator* locator = engine.locator();
    allocator_ = RequireService<oxa::IAllocator>(locator, __LINE__);
    tracer_ = RequireService<oxa::ITracer>(locator, __LINE__);
    // Set last, after both services were found; a throw from either lookup leaves it empty.
    locator_.Reset(locator);
}

EngineProxyProvider::~EngineProxyProvider() {
    locator_.Reset();
    tracer_.Reset();
    allocator_.Reset();
}

uint32_t EngineProxyProvider::AddRef() { return references_.fetch_add(1) + 1; }

uint32_t EngineProxyProvider::Release() {
    const uint32_t left = references_.fetch_sub(1) - 1;
    // The return value comes from the local copy, because after the delete the counter no longer
    // exists.
    if (left == 0) delete this;
    return left;
}

oxa::result_t EngineProxyProvider::QueryInterface(oxa::iid_t id, void** out) { return InternalQueryInterface(id, out); }

// Id 0 is answered with the provider interface. The two bases sit at different addresses in the
// object, so each id needs its own cast before the pointer is stored as void. The caller receives
// a reference it has to release; for an unknown id, out is left untouched.
oxa::result_t EngineProxyProvider::InternalQueryInterface(oxa::iid_t id, void** out) {
    if (id == 0 || id == ps::IProxySettingsProvider::iid) {
        *out = static_cast<ps::IProxySettingsProvider*>(this);
    } else if (id == IProxyConnectStore::iid) {
        *out = static_cast<IProxyConnectStore*>(this);
    } else {
        return oxa::result::InterfaceNotSupported;
    }
    AddRef();
    return oxa::result::NoError;
}

oxa::result_t EngineProxyProvider::ResolveProxy(const ps::ProxyRequestKey&, uint32_t mask,
                                                ps::ProxyServerEntryVector* list) {
    ps::ProxyServerEntry entry;
    // No configured proxy is a success with nothing added to the list, so the caller has to look
    // at the list and not just at the code.
    if (!engine_->proxy_settings().CopyIfConfigured(entry)) return oxa::result::NoError;
    // An entry without authentication is offered whatever the mask. Otherwise the type has to be
    // among the mask's bits: Set stores type 1, so a mask of 3 accepts it and a mask of 2 ends in
    // Unexpected.
    if (entry.auth_kind == 0 || (static_cast<uint32_t>(entry.proxy_type) & mask) != 0) {
        list->push_back(entry);
        return oxa::result::NoError;
    }
    oxa::TraceRecord record(tracer_.get(), oxa::trace_level::Error);
    if (record.active()) {
        oxa::TextFormatStream(record) << "ResolveProxy: supported proxy types " << mask << " not contain proxy type "
                                      << entry.proxy_type;
    }
    return oxa::result::Unexpected;
}

oxa::result_t EngineProxyProvider::PromptProxyAuth(ps::ProxyServerEntry* entry) {
    try {
        const EventRecord event{9, "Proxy authorization failed"};
        FireUserEvent(engine_->event_callback(), tracer_.get(), engine_->handle(), event);
        // Copied after the event was fired, so settings replaced through Set by this point are the
        // ones handed back.
        engine_->proxy_settings().CopyTo(*entry);
        return oxa::result::NoError;
    } catch (const std::exception&) {
        oxa::TraceRecord record(tracer_.get(), oxa::trace_level::Error);
        if (record.active()) oxa::TextFormatStream(record) << "PromptProxyAuth: exception in callback";
        return oxa::result::Unexpected;
    }
}

// Only reports the failure: the stored settings stay as they are, and the next ResolveProxy offers
// the same proxy unless Set has run.
oxa::result_t EngineProxyProvider::StoreFailedConnect() {
    try {
        const EventRecord event{8, "Proxy connection failed"};
        FireUserEvent(engine_->event_callback(), tracer_.get(), engine_->handle(), event);
        return oxa::result::NoError;
    } catch (const std::exception&) {
        oxa::TraceRecord record(tracer_.get(), oxa::trace_level::Error);
        if (record.active()) oxa::TextFormatStream(record) << "StoreFailedConnect: exception in callback";
        return oxa::result::Unexpected;
    }
}

}  // namespace vexsdk
