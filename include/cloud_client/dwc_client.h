/*
 * Fixes the binary contract by which separately built modules set up a cloud client and ask it
 * about URLs. A caller fills a DwcClientConfig, whose defaults stand for whatever it leaves alone,
 * and hands it to the configurator; permissions and options go through interfaces of their own. A
 * lookup then sends one request record with a batch of items and gets back a list of results
 * matched to the items by position. Nothing is implemented here beyond default values, so both
 * sides must be built from identical declarations.
 */
#pragma once

// The cloud client's configuration, URL-reputation, permission and cache interfaces with the
// records they carry, as the cloud engine and the facade module meet them. The records cross a
// module boundary by layout: their sizes and field offsets are checked below.

#include <cstddef>
#include <cstdint>

#include "oxa/rtl/object.h"
#include "oxa/rtl/string.h"
#include "oxa/rtl/vector.h"

namespace dwc {

// Class ids name implementations, while the iid inside each interface names a set of methods; the
// two are not interchangeable, and one class may answer to several iids.
inline constexpr oxa::clsid_t kCloudClientClassId = 0x0f278645;
inline constexpr oxa::clsid_t kUrlReputationClassId = 0x2af01c8c;
inline constexpr oxa::clsid_t kPermissionProviderClassId = 0xc9801b67;
inline constexpr oxa::clsid_t kStatisticsClassId = 0x54c65c74;
inline constexpr oxa::clsid_t kClientFacadeClassId = 0x70b61075;
inline constexpr oxa::clsid_t kObjectCacheClassId = 0x93f2f96b;
inline constexpr oxa::iid_t kPermissionProviderIid = 0x33cce1bf;

// The top bit is set, so as a signed 32-bit result this is negative and counts as a failure; the
// cast keeps the bit pattern.
inline constexpr oxa::result_t kTimedOut = static_cast<oxa::result_t>(0x80000221);

struct DwcProperty {
    uint32_t id = 0;
    oxa::vector_t<uint8_t> value;
};

struct UrlReputationRequest {
    oxa::string_t name;
    oxa::vector_t<DwcProperty> properties;
};

struct UrlReputationItem {
    oxa::string_t url;
    oxa::vector_t<DwcProperty> properties;
};

enum UrlVerdict : uint8_t { kNoVerdict = 0, kGood = 1, kBad = 2 };

// The verdict is held as a plain byte, not as UrlVerdict, so a reader has to cope with values
// outside the enum. A default-constructed result reads as kNoVerdict with all three flags clear.
struct UrlReputationResult {
    uint8_t verdict = kNoVerdict;
    oxa::vector_t<uint8_t> data;
    // Holds offset 40; without it ttl would move from 44 to 40 and the offset check would stop the
    // build.
    uint32_t reserved = 0;
    uint32_t ttl = 0;
    uint8_t excluded = 0;
    uint8_t phishing = 0;
    uint8_t malware = 0;
};

struct DwcServerRecord {
    oxa::u16string_t host;
    oxa::u16string_t path;
    oxa::u16string_t extra;
    uint64_t value = 0;
};

// Alignment 8 and size 80 set the stride of the extensions vector: element 2 starts at byte 160. A
// different size would leave sizeof(DwcClientConfig) unchanged, since the config holds only the
// vector.
struct DwcOpaqueRecord {
    alignas(8) uint8_t bytes[80] = {};
};

inline constexpr uint32_t kClientConfigSize = 232;

struct DwcClientConfig {
    uint32_t version = 2;
    uint32_t timeout_seconds = 0;
    uint32_t buffer_size = 10240;
    uint32_t chunk_size = 1024;
    oxa::u16string_t name;
    uint8_t enabled = 1;
    uint32_t reserved1 = 0;
    uint32_t retry_period = 300;
    // Milliseconds, unlike timeout_seconds above: 4000 is four seconds.
    uint32_t connect_timeout_ms = 4000;
    uint32_t poll_period_ms = 1000;
    uint32_t retries = 1;
    uint32_t backoff_min = 300;
    uint32_t backoff_max = 1800;
    uint32_t refresh_period = 86400;
    oxa::vector_t<DwcServerRecord> servers;
    uint8_t flag = 0;
    oxa::vector_t<DwcOpaqueRecord> extensions;
    uint32_t queue_limit = 1000;
    uint32_t workers = 10;
    uint32_t burst = 20;
    // The record carries its own size, 232, at offset 188; a caller that overwrites it breaks its
    // agreement with the real layout.
    uint32_t size = kClientConfigSize;
    oxa::vector_t<DwcProperty> properties;
    // These four 16-bit fields fill bytes 224 to 231 exactly, so there is no tail padding and any
    // field added after them enlarges the record.
    uint16_t protocol_major = 1;
    uint16_t protocol_minor = 4;
    uint16_t reserved2 = 0;
    uint16_t max_hops = 10;
};

// 4 bytes of id, 4 of padding and a 32-byte vector. A string takes 48 bytes, hence 48 + 32 = 80
// for an item and 3 * 48 + 8 = 152 for a server record.
static_assert(sizeof(DwcProperty) == 40);
static_assert(sizeof(UrlReputationItem) == 80);
static_assert(sizeof(UrlReputationResult) == 56);
static_assert(offsetof(UrlReputationResult, data) == 8 && offsetof(UrlReputationResult, ttl) == 44 &&
              offsetof(UrlReputationResult, excluded) == 48 && offsetof(UrlReputationResult, malware) == 50);
static_assert(sizeof(DwcServerRecord) == 152);
static_assert(sizeof(DwcClientConfig) == kClientConfigSize);
static_assert(offsetof(DwcClientConfig, name) == 16 && offsetof(DwcClientConfig, enabled) == 64 &&
              offsetof(DwcClientConfig, refresh_period) == 96 && offsetof(DwcClientConfig, servers) == 104 &&
              offsetof(DwcClientConfig, flag) == 136 && offsetof(DwcClientConfig, extensions) == 144 &&
              offsetof(DwcClientConfig, queue_limit) == 176 && offsetof(DwcClientConfig, size) == 188 &&
              offsetof(DwcClientConfig, properties) == 192 && offsetof(DwcClientConfig, protocol_major) == 224 &&
              offsetof(DwcClientConfig, max_hops) == 230);

// Of the cloud client (class 0x0f278645).
struct IDwcClientConfigurator : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x6ca99c2c;
    using base_interface = oxa::IObject;

    // Calls go through the vtable by position, so inserting or reordering virtual methods in these
    // interfaces breaks modules already built, even with the iid unchanged.
    virtual oxa::result_t Configure(const DwcClientConfig& config) = 0;

protected:
    ~IDwcClientConfigurator() = default;
};

// Of the URL reputation service (class 0x2af01c8c). The i-th result answers the i-th item;
// 0x80000221 when the time-out passed.
struct IUrlReputationService : oxa::IObject {
    static constexpr oxa::iid_t iid = 0xbb0e6a76;
    using base_interface = oxa::IObject;

    virtual oxa::result_t Request(const UrlReputationRequest& request, const oxa::vector_t<UrlReputationItem>& items,
                                  uint32_t timeout_ms, oxa::vector_t<UrlReputationResult>* results) = 0;

protected:
    ~IUrlReputationService() = default;
};

struct IUrlReputationOptions : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x2d238b8f;
    using base_interface = oxa::IObject;

    // All six parameters share one type, so the compiler will not notice two swapped arguments.
    virtual oxa::result_t SetOptions(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f) = 0;

protected:
    ~IUrlReputationOptions() = default;
};

// Of the permission provider (class 0xc9801b67): what the client may send.
struct IDwcPermissionSettings : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x444d32e6;
    using base_interface = oxa::IObject;

    virtual oxa::result_t SetPermissions(const oxa::vector_t<uint32_t>& permissions) = 0;

protected:
    ~IDwcPermissionSettings() = default;
};

// The host's store of cloud objects, offered to the facade through the service locator.
struct CacheIface : oxa::IObject {
    static constexpr oxa::iid_t iid = 0xfd330cce;
    using base_interface = oxa::IObject;

    // 0 always.
    virtual oxa::result_t Store(const uint8_t* key, size_t key_size, const uint8_t* value, size_t value_size,
                                const uint32_t* ttl_seconds) = 0;
    // 0 found (value replaced), 0x8000004c not found or expired.
    virtual oxa::result_t Retrieve(const uint8_t* key, size_t key_size, oxa::vector_t<uint8_t>* value) = 0;
    // 0x80000043: not offered.
    virtual oxa::result_t Delete(const uint8_t* key, size_t key_size) = 0;

protected:
    // Protected here as in the other interfaces, so a holder cannot delete the object through the
    // interface pointer.
    ~CacheIface() = default;
};

}  // namespace dwc
