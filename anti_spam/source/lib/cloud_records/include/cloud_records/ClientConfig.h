#pragma once

// The real-time client's configuration records, as the base compiler builds them from the rule
// scripts: one setting per item, chosen by its alternative number.

#include <cstdint>
#include <vector>

#include "DIdavo/EString.h"
#include "DIdavo/VexStdAllocator.h"
#include "cloud_records/VersionInfo.h"
#include "dwc/atom.h"

namespace dwc {

// Address text and port.
class NetworkAddress : public Atom {
public:
    NetworkAddress(const VEXAllocator* allocator, const char* address, int64_t length, uint32_t port);
    NetworkAddress(const NetworkAddress&) = default;

    CodecResult Encode(Writer writer, void* context) const override;
    const char* TypeName() const override { return "NetworkAddress"; }

    TEString<char> Address;
    uint32_t Port = 0;
};

// A choice record: varint alternative, varint byte length of the value, the value.
class ClientConfigItem : public Atom {
public:
    enum : int32_t {
        kTransportServers = 9,
        kTransportCACert = 11,
        kEngineVersion = 16,
        kEngineVersionWithBuild = 17,
        kLast = 18,
    };

    // Alternative -1 (none).
    explicit ClientConfigItem(const VEXAllocator* allocator);
    ClientConfigItem(const ClientConfigItem&) = default;

    CodecResult Encode(Writer writer, void* context) const override;
    const char* TypeName() const override { return "ClientConfigItem"; }

    int32_t Selector() const { return selected_; }
    // Clears the value and chooses the alternative.
    void Select(int32_t alternative);

    // The value of the chosen alternative: a number for the plain settings, the text of 11, the
    // servers of 9, the version of 17 (16 keeps the first three fields of it).
    uint32_t Number = 0;
    TEString<char> Text;
    std::vector<NetworkAddress, VexStdAllocator<NetworkAddress>> Servers;
    VersionInfoWithBuild Version;

private:
    CodecResult EncodeValue(Writer writer, void* context) const;

    int32_t selected_ = -1;
};

// A choice record: alternative 1 the configuration list, 3 the offline bases' timestamp.
class ClientInternalItem : public Atom {
public:
    enum Alternative : uint32_t { kNone = 0, kConfig = 1, kOfflineBasesTimestamp = 3 };

    ClientInternalItem() = default;
    explicit ClientInternalItem(const VEXAllocator* allocator)
        : config_(VexStdAllocator<ClientConfigItem>(allocator)) {}

    CodecResult Encode(Writer writer, void* context) const override;
    void Clear() override;
    const char* TypeName() const override { return "ClientInternalItem"; }

    void ChooseOfflineBasesTimestamp(uint64_t timestamp);
    // An empty list; fill it through Config().
    void ChooseConfig();
    Alternative Selected() const { return selected_; }
    uint64_t OfflineBasesTimestamp() const { return timestamp_; }
    std::vector<ClientConfigItem, VexStdAllocator<ClientConfigItem>>& Config() { return config_; }

private:
    CodecResult EncodeValue(Writer writer, void* context) const;

    Alternative selected_ = kNone;
    uint64_t timestamp_ = 0;
    std::vector<ClientConfigItem, VexStdAllocator<ClientConfigItem>> config_{
        VexStdAllocator<ClientConfigItem>(vex_get_allocator())};
};

}  // namespace dwc
