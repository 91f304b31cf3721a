#pragma once

// The real-time client's configuration: one setting per ClientConfigItem, chosen by its
// alternative number; the list travels in a ClientInternalItem (the engine's message to the
// real-time library) or in a BaseItem of the real-time base.

#include <cstdint>

#include "cloud_records/VersionInfo.h"
#include "dwc/choice.h"
#include "dwc/record.h"
#include "dwc/sequence.h"
#include "dwc/string_atom.h"

namespace dwc {

class NetworkAddress : public Record<NetworkAddress> {
public:
    static constexpr const char* kTypeName = "NetworkAddress";

    explicit NetworkAddress(const VEXAllocator* allocator) : Address(allocator) {}
    // n < 0: up to the NUL.
    NetworkAddress(const VEXAllocator* allocator, const char* address, int64_t n, uint32_t port)
        : Address(allocator, address, n), Port(port) {}
    const char* TypeName() const override { return kTypeName; }

    static constexpr auto Fields() {
        return std::tuple{MakeField("Address", &NetworkAddress::Address), MakeField("Port", &NetworkAddress::Port)};
    }

    String Address;
    uint32_t Port = 0;
};

// Every number is at most a 5-byte varint, and a value longer than its announced length fails.
class ClientConfigItem
    : public Choice<ClientConfigItem, ChoiceRules{.checks_length = true},
                    Alt<1, "Compiler_CompileMinInterval", uint32_t>, Alt<2, "Compiler_MaxTermsCount", uint32_t>,
                    Alt<3, "Compiler_MaxIVH1SigsCount", uint32_t>, Alt<4, "Compiler_MaxIVH10SigsCount", uint32_t>,
                    Alt<5, "Compiler_MaxIVH12SigsCount", uint32_t>, Alt<6, "Compiler_MaxIVH13SigsCount", uint32_t>,
                    Alt<7, "Provider_OldestBigUpdate", uint32_t>, Alt<8, "Provider_StatPostInterval", uint32_t>,
                    Alt<9, "Transport_Servers", SequenceOF<NetworkAddress>>,
                    Alt<10, "Transport_ElectionInterval", uint32_t>, Alt<11, "Transport_CACert", String>,
                    Alt<12, "Common_AliveUpdateInterval", uint32_t>, Alt<13, "Compiler_MaxIVH11SigsCount", uint32_t>,
                    Alt<14, "HeartBeat_Timeout", uint32_t>, Alt<15, "Transport_Timeout", uint32_t>,
                    Alt<16, "EngineVersion", VersionInfo>, Alt<17, "EngineVersionWithBuild", VersionInfoWithBuild>,
                    Alt<18, "Compiler_MaxDaroDSigsCount", uint32_t>> {
public:
    static constexpr const char* kTypeName = "ClientConfigItem";
    enum : int32_t {
        kTransportServers = 9,
        kTransportCACert = 11,
        kEngineVersion = 16,
        kEngineVersionWithBuild = 17,
        kLast = 18,
    };

    using Choice::Choice;
    const char* TypeName() const override { return kTypeName; }

    uint32_t* Get_Compiler_CompileMinInterval() const { return Get<1>(); }
    uint32_t* Get_Compiler_MaxTermsCount() const { return Get<2>(); }
    uint32_t* Get_Compiler_MaxIVH1SigsCount() const { return Get<3>(); }
    uint32_t* Get_Compiler_MaxIVH10SigsCount() const { return Get<4>(); }
    uint32_t* Get_Compiler_MaxIVH12SigsCount() const { return Get<5>(); }
    uint32_t* Get_Compiler_MaxIVH13SigsCount() const { return Get<6>(); }
    uint32_t* Get_Provider_OldestBigUpdate() const { return Get<7>(); }
    uint32_t* Get_Provider_StatPostInterval() const { return Get<8>(); }
    SequenceOF<NetworkAddress>* Get_Transport_Servers() const { return Get<9>(); }
    uint32_t* Get_Transport_ElectionInterval() const { return Get<10>(); }
    String* Get_Transport_CACert() const { return Get<11>(); }
    uint32_t* Get_Common_AliveUpdateInterval() const { return Get<12>(); }
    uint32_t* Get_Compiler_MaxIVH11SigsCount() const { return Get<13>(); }
    uint32_t* Get_HeartBeat_Timeout() const { return Get<14>(); }
    uint32_t* Get_Transport_Timeout() const { return Get<15>(); }
    VersionInfo* Get_EngineVersion() const { return Get<16>(); }
    VersionInfoWithBuild* Get_EngineVersionWithBuild() const { return Get<17>(); }
    uint32_t* Get_Compiler_MaxDaroDSigsCount() const { return Get<18>(); }
};

using ClientConfigList = SequenceOF<ClientConfigItem>;

// A value longer than its announced length fails; alternative 2 is not used.
class ClientInternalItem
    : public Choice<ClientInternalItem, ChoiceRules{.checks_length = true}, Alt<1, "Config", ClientConfigList>,
                    Alt<3, "OfflineBasesTimestamp", uint64_t>> {
public:
    static constexpr const char* kTypeName = "ClientInternalItem";
    enum : int32_t { kConfig = 1, kOfflineBasesTimestamp = 3 };

    using Choice::Choice;
    const char* TypeName() const override { return kTypeName; }

    ClientConfigList* Get_Config() const { return Get<1>(); }
    uint64_t* Get_OfflineBasesTimestamp() const { return Get<3>(); }
};

// Makes the target equal to the source: 0; 3 when memory is short; the code of a failed growth
// (logged) or of an item copy that threw, the target then holding what was copied.
int CopyClientConfigList(ClientConfigList& target, const ClientConfigList& source);

namespace LantrelDataManager {

// Replaces the target's items with the configuration in the bytes, which hold a
// ClientInternalItem with Config or a BaseItem with ClientConfig: 0, or 1 (the list then empty
// unless a copy failed half-way). Memory shortage inside the decode throws VEXErrorException.
int SetConfig(const VEXAllocator* allocator, const uint8_t* bytes, int64_t length, ClientConfigList& target);

}  // namespace LantrelDataManager

}  // namespace dwc
