/*
 * Reads transport settings from binary records or an XML file and copies them into a live object
 * guarded by a lock. Both forms end in the item-list overload of LoadSettingsFromBin, so the same
 * completeness checks hold for each. TryApply and ReloadXmlSettings load into a private object
 * without holding the live lock, then compare and copy under it, so a slow or failed load leaves
 * the live values alone. While m_xmlApplied is set, TryApply returns before decoding anything.
 */
#include "lantrel/transport/Settings.h"

#include <stdio.h>
#include <time.h>

#include "DIdavo/VexMemory.h"
#include "DIdavo/vex_log.h"
#include "cloud_records/BaseItem.h"
#include "lantrel/LantrelException.h"

namespace lantrel {

namespace {

int64_t SystemClock() {
    return static_cast<int64_t>(time(nullptr));
}

// Releases the lock on each way out of a scope, which the early returns in TryApply and
// ReloadXmlSettings depend on.
class LockGuard {
public:
    explicit LockGuard(sys_api::ILock* lock) : lock_(lock) { lock_->Lock(); }
    ~LockGuard() { lock_->Unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    sys_api::ILock* lock_;
};

void LogText(int level, const Text& text) {
    vex_log(level, "%s", text.c_str());
}

Text ServerText(const VEXAllocator* allocator, const SrvItem& item) {
    Text text = MakeText(allocator, "'");
    text += item.m_host;
    text += ':';
    text += std::to_string(item.m_port).c_str();
    text += '\'';
    return text;
}

// Every entry of a has a same entry in b.
bool Covers(const SrvList& a, const SrvList& b) {
    // An empty a passes against any b, and repeats are not counted: A, A is covered by a single A.
    for (const SrvItemPtr& x : a) {
        bool found = false;
        for (const SrvItemPtr& y : b) {
            if (*x == *y) {
                found = true;
                break;
            }
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

}  // namespace

void Settings::Deleter::operator()(Settings* settings) const {
    vex::Delete(allocator, settings);
}

Settings::Settings(const VEXAllocator* allocator, sys_api::ISysFactory* factory)
    : m_allocator(allocator),
      m_fact(factory),
      m_servers(MakeArray<SrvItemPtr>(allocator)),
      m_caCert(MakeText(allocator)),
      m_clock(&SystemClock) {
    // The factory is checked before its first use and the lock right after creation, because later
    // methods take the lock without testing it.
    LANTREL_ASSERT(m_fact);
    m_fact->CreateLock(m_lock);
    LANTREL_ASSERT(m_lock);
    m_servers.reserve(16);
}

Settings::~Settings() {
    if (m_lock != nullptr) {
        m_fact->DestroyLock(m_lock);
    }
}

// Starts from the defaults, not from the live values: a timeout or interval absent from new
// configuration falls back to its default instead of keeping the earlier value. The new object
// gets a lock of its own.
Settings::Owned Settings::Fresh() const {
    Owned fresh(vex::NewOrThrow<Settings>(m_allocator, m_allocator, m_fact), Deleter{m_allocator});
    fresh->m_clock = m_clock;
    return fresh;
}

// Servers add up over all items, while a later certificate, interval or timeout replaces an
// earlier one. Nothing is cleared first and a failure can leave fields partly filled, so TryApply
// and ReloadXmlSettings run it on a fresh object.
int Settings::LoadSettingsFromBin(const dwc::ClientConfigList& items) {
    for (int64_t i = 0; i < static_cast<int64_t>(items.size()); ++i) {
        const dwc::ClientConfigItem& item = items[i];
        if (const auto* servers = item.Get_Transport_Servers()) {
            for (int64_t k = 0; k < static_cast<int64_t>(servers->size()); ++k) {
                const dwc::NetworkAddress& address = (*servers)[k];
                const std::string_view host(address.Address.Data() == nullptr ? "" : address.Address.Data(),
                                            static_cast<size_t>(address.Address.Length()));
                SrvItemPtr entry = std::allocate_shared<SrvItem>(VexStdAllocator<SrvItem>(m_allocator), m_allocator,
                                                                 host, static_cast<uint16_t>(address.Port));
                LogText(VEX_LOG_FLOOD, MakeText(m_allocator, "Lantrel: set server info from bin config: ") +
                                           ServerText(m_allocator, *entry));
                m_servers.push_back(std::move(entry));
            }
        } else if (const auto* cert = item.Get_Transport_CACert()) {
            m_caCert.assign(cert->Data() == nullptr ? "" : cert->Data(), static_cast<size_t>(cert->Length()));
        } else if (const uint32_t* interval = item.Get_Common_AliveUpdateInterval()) {
            m_keepAliveInterval = *interval;
            LogText(VEX_LOG_FLOOD, MakeText(m_allocator, "Lantrel: set keep alive interval from bin config: ") +
                                       std::to_string(m_keepAliveInterval).c_str());
        } else if (const uint32_t* timeout = item.Get_Transport_Timeout()) {
            m_timeout = *timeout;
            LogText(VEX_LOG_FLOOD,
                    MakeText(m_allocator, "Lantrel: set timeout from bin config: ") + std::to_string(m_timeout).c_str());
        }
    }
    // Servers and certificate are required; a missing timeout or interval is accepted and leaves a
    // fresh object's defaults of 20 and 60.
    if (m_servers.empty()) {
        vex_log_warning("Lantrel: bin config error -- no transport servers");
        return 1;
    }
    if (m_caCert.empty()) {
        vex_log_warning("Lantrel: bin config error -- no ca certificate");
        return 1;
    }
    return 0;
}

int Settings::LoadSettingsFromBin(const uint8_t* bytes, int64_t length) {
    if (bytes == nullptr || length <= 0) {
        return 1;
    }
    dwc::ClientConfigList items(m_allocator);
    if (dwc::LantrelDataManager::SetConfig(m_allocator, bytes, length, items) != 0 || items.size() == 0) {
        vex_log_warning("Lantrel: bin config error -- no config items");
        return 1;
    }
    return LoadSettingsFromBin(items);
}

int Settings::LoadSettingsFromXml(const char* path) {
    FILE* file = fopen(path, "rb");
    // Stays -1 when opening or seeking fails, and ftell reports its own failure as -1, so one test
    // below covers all three.
    long size = -1;
    if (file != nullptr && fseek(file, 0, SEEK_END) == 0) {
        size = ftell(file);
    }
    if (size < 0) {
        if (file != nullptr) {
            fclose(file);
        }
        LogText(VEX_LOG_WARNING, MakeText(m_allocator, "Lantrel: xml config error -- cannot open ") + path);
        return 1;
    }
    Text content = MakeText(m_allocator);
    // The size limit is tested before the resize, so an oversized file costs no memory; one of
    // exactly 16777216 bytes still passes.
    bool read = size <= kMaxXmlFileSize && fseek(file, 0, SEEK_SET) == 0;
    if (read) {
        content.resize(static_cast<size_t>(size));
        read = fread(content.data(), 1, content.size(), file) == content.size();
    }
    fclose(file);
    dwc::BaseItem item(m_allocator);
    // The order matters: the selector is looked at only after a successful ReadXml, and
    // Get_ClientConfig is dereferenced below only once the selector has matched.
    if (!read || content.empty() ||
        item.ReadXml(content.data(), static_cast<int64_t>(content.size()), 0, nullptr).status != 0 ||
        item.Selector() != dwc::BaseItem::kClientConfig) {
        LogText(VEX_LOG_WARNING, MakeText(m_allocator, "Lantrel: xml config error -- cannot decode content of ") + path);
        return 1;
    }
    return LoadSettingsFromBin(*item.Get_ClientConfig());
}

template <class Source>
int Settings::TryApply(const Source& source, bool* changed) {
    vex_log_flood("Lantrel Settings: Try Apply bin settings...");
    *changed = false;
    {
        LockGuard guard(m_lock);
        if (m_xmlApplied) {
            vex_log_warning("Lantrel Settings: Have applied xml settings, ignore bin settings");
            return 0;
        }
    }
    Owned fresh = Fresh();
    int result = 0;
    if constexpr (std::is_same_v<Source, dwc::ClientConfigList>) {
        result = fresh->LoadSettingsFromBin(source);
    } else {
        result = fresh->LoadSettingsFromBin(source.first, source.second);
    }
    if (result != 0) {
        vex_log_warning("Lantrel Settings: LoadSettingsFromBin failed.");
        return result;
    }
    {
        // Compare and copy share one lock scope, so a reader that takes the lock never gets a mix
        // of old and new values. The logging below needs no lock because it reads the private
        // object.
        LockGuard guard(m_lock);
        if (!IsEqual(*fresh)) {
            Assign(*fresh);
            *changed = true;
        }
    }
    if (*changed) {
        vex_log_info("Lantrel Settings: new bin settings applied");
        LogText(VEX_LOG_INFO, fresh->ToString());
    } else {
        vex_log_info("Lantrel Settings: new bin settings are equal to current, nothing to do.");
    }
    return 0;
}

int Settings::TryApplyBinSettings(const uint8_t* bytes, int64_t length, bool* changed) {
    return TryApply(std::pair<const uint8_t*, int64_t>(bytes, length), changed);
}

int Settings::TryApplyBinSettings(const dwc::ClientConfigList& items, bool* changed) {
    return TryApply(items, changed);
}

int Settings::ReloadXmlSettings(const char* path, bool* changed) {
    *changed = false;
    const int64_t now = m_clock();
    {
        LockGuard guard(m_lock);
        // With the interval of 60 and a last load at 1000, a call at 1060 returns 0 without
        // touching the file and one at 1061 loads it.
        if (now - m_lastXmlLoad <= m_xmlReloadInterval) {
            return 0;
        }
    }
    Owned fresh = Fresh();
    const int result = fresh->LoadSettingsFromXml(path);
    {
        LockGuard guard(m_lock);
        if (result != 0) {
            // The live values stay as they are, but binary configuration is accepted again.
            m_xmlApplied = false;
        } else if (!IsEqual(*fresh)) {
            Assign(*fresh);
            m_xmlApplied = true;
            *changed = true;
        }
        // Set after a failure as well, so a missing or broken file also waits out the interval
        // before the next try. The clock is read again to count from the end of the load.
        m_lastXmlLoad = m_clock();
    }
    if (result != 0) {
        vex_log_debug("Lantrel: LoadSettingsFromXml failed.");
    } else if (*changed) {
        vex_log_info("Lantrel: new xml settings applied");
        LogText(VEX_LOG_INFO, fresh->ToString());
    }
    return result;
}

// Takes no lock; the callers hold the live object's. Covering in both directions ignores order: A,
// B equals B, A, while A against A, B passes the first direction and fails the second.
bool Settings::IsEqual(const Settings& other) const {
    // The keep-alive interval counts too: a change of it alone must reach the poll loop.
    return m_servers.empty() == other.m_servers.empty() && Covers(m_servers, other.m_servers) &&
           Covers(other.m_servers, m_servers) && m_caCert == other.m_caCert && m_timeout == other.m_timeout &&
           m_keepAliveInterval == other.m_keepAliveInterval;
}

// Builds new entries instead of editing the old ones, so a list handed out earlier by
// GetTransportValues stays as it was. The XML flag, load time and clock are not copied. The caller
// holds the lock.
void Settings::Assign(const Settings& other) {
    m_servers.clear();
    for (const SrvItemPtr& item : other.m_servers) {
        m_servers.push_back(std::allocate_shared<SrvItem>(VexStdAllocator<SrvItem>(m_allocator), m_allocator,
                                                          std::string_view(item->m_host), item->m_port));
    }
    m_caCert = other.m_caCert;
    m_timeout = other.m_timeout;
    m_keepAliveInterval = other.m_keepAliveInterval;
}

Text Settings::ToString() const {
    Text text = MakeText(m_allocator, "SrvItems:");
    for (const SrvItemPtr& item : m_servers) {
        text += ServerText(m_allocator, *item);
        text += ',';
    }
    text += "\n\tTimeout:";
    text += std::to_string(m_timeout).c_str();
    text += "\n\tXml reload interval:";
    text += std::to_string(m_xmlReloadInterval).c_str();
    return text;
}

TransportValues Settings::GetTransportValues() const {
    // The returned object is built before the guard releases the lock, so its values belong to one
    // configuration.
    LockGuard guard(m_lock);
    return TransportValues{m_servers, m_caCert, m_timeout};
}

uint64_t Settings::GetKeepAliveInterval() const {
    LockGuard guard(m_lock);
    return m_keepAliveInterval;
}

bool Settings::xml_applied() const {
    LockGuard guard(m_lock);
    return m_xmlApplied;
}

}  // namespace lantrel
