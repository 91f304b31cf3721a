/*
 * Declares the cache's interfaces: one wraps an inner forward or reverse resolver into a caching
 * one and can empty the cache, the other two carry its settings as one DnsCacheSettings record.
 */
#pragma once

// The shared DNS cache: it wraps resolvers into caching ones and keeps their answers.

#include <cstdint>

#include "hostlookup/IForwardResolver.h"
#include "hostlookup/IReverseResolver.h"

namespace hostlookup {

struct DnsCacheSettings {
    // 86400 seconds times 10,000,000 ticks; the failure value below is 3600 seconds in the same
    // unit.
    uint64_t successTtl = 864000000000;  // 100-ns ticks; one day
    uint64_t failureTtl = 36000000000;   // one hour
    uint32_t forwardCapacity = 0;        // 0: no limit
    uint32_t reverseCapacity = 0;
};

struct IDnsCache : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x4bc2df50;
    using base_interface = oxa::IObject;

    virtual oxa::result_t CreateForwardResolver(IForwardResolver* inner, IForwardResolver** out) = 0;
    virtual oxa::result_t CreateReverseResolver(IReverseResolver* inner, IReverseResolver** out) = 0;
    virtual oxa::result_t Clear() = 0;

protected:
    // Protected, so holders cannot delete through the interface and must release their reference
    // instead.
    ~IDnsCache() = default;
};

// Only takes settings; IDnsCacheSettings, under its own id, can also read them back.
struct IDnsCacheSettingsReceiver : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x568df0e9;
    using base_interface = oxa::IObject;

    virtual oxa::result_t SetSettings(const DnsCacheSettings* settings) = 0;

protected:
    ~IDnsCacheSettingsReceiver() = default;
};

struct IDnsCacheSettings : oxa::IObject {
    static constexpr oxa::iid_t iid = 0xfe386c9d;
    using base_interface = oxa::IObject;

    virtual oxa::result_t SetSettings(const DnsCacheSettings* settings) = 0;
    virtual oxa::result_t GetSettings(DnsCacheSettings* settings) = 0;

protected:
    ~IDnsCacheSettings() = default;
};

}  // namespace hostlookup
