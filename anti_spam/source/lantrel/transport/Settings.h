#pragma once

// What the transport needs to poll: the servers, the time-out of an attempt, the pause between
// polls and the CA certificate. From binary configuration, or from "lantrel_config.xml", which
// while in force makes binary configuration ignored. Every change is built on a fresh object
// and copied into the live one only when complete and different.

#include <cstdint>
#include <memory>

#include "cloud_records/ClientConfig.h"
#include "lantrel/LantrelText.h"
#include "sys_api/sys_api.h"

struct VEXAllocator;

namespace lantrel {

struct SrvItem {
    SrvItem(const VEXAllocator* allocator, std::string_view host, uint16_t port)
        : m_host(MakeText(allocator, host)), m_port(port), m_allocator(allocator) {}

    Text m_host;
    uint16_t m_port;
    const VEXAllocator* m_allocator;

    friend bool operator==(const SrvItem& a, const SrvItem& b) { return a.m_port == b.m_port && a.m_host == b.m_host; }
};

using SrvItemPtr = std::shared_ptr<SrvItem>;
using SrvList = Array<SrvItemPtr>;

// The values one exchange reads, copied under the settings' lock.
struct TransportValues {
    SrvList servers;
    Text caCert;
    uint32_t timeout;
};

class Settings {
public:
    static constexpr uint32_t kDefaultTimeout = 20;
    static constexpr int64_t kXmlReloadInterval = 60;
    static constexpr uint64_t kDefaultKeepAliveInterval = 60;
    // A larger configuration file is not read.
    static constexpr int64_t kMaxXmlFileSize = 16 * 1024 * 1024;
    // Seconds since the epoch.
    using Clock = int64_t (*)();

    // Throws LantrelException when the factory is missing or gives no lock.
    Settings(const VEXAllocator* allocator, sys_api::ISysFactory* factory);
    virtual ~Settings();
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    int LoadSettingsFromBin(const dwc::ClientConfigList& items);
    int LoadSettingsFromBin(const uint8_t* bytes, int64_t length);
    int LoadSettingsFromXml(const char* path);
    int TryApplyBinSettings(const uint8_t* bytes, int64_t length, bool* changed);
    int TryApplyBinSettings(const dwc::ClientConfigList& items, bool* changed);
    int ReloadXmlSettings(const char* path, bool* changed);

    bool IsEqual(const Settings& other) const;
    void Assign(const Settings& other);
    Text ToString() const;

    TransportValues GetTransportValues() const;
    uint64_t GetKeepAliveInterval() const;
    bool xml_applied() const;

    // For tests: the clock of the XML reload interval.
    void SetClock(Clock clock) { m_clock = clock; }

private:
    struct Deleter {
        const VEXAllocator* allocator;
        void operator()(Settings* settings) const;
    };
    using Owned = std::unique_ptr<Settings, Deleter>;

    template <class Source>
    int TryApply(const Source& source, bool* changed);
    Owned Fresh() const;

    const VEXAllocator* m_allocator;
    sys_api::ISysFactory* m_fact;
    sys_api::ILock* m_lock = nullptr;
    SrvList m_servers;
    Text m_caCert;
    uint32_t m_timeout = kDefaultTimeout;
    bool m_xmlApplied = false;
    int64_t m_lastXmlLoad = 0;
    int64_t m_xmlReloadInterval = kXmlReloadInterval;
    uint64_t m_keepAliveInterval = kDefaultKeepAliveInterval;
    Clock m_clock;
};

}  // namespace lantrel
