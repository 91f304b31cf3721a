#pragma once

// The engine version records and the version section of a base (section 0x400041, whose data is
// exactly the binary form of one VersionInfoWithBuild: four varints).

#include <cstdint>

#include "DIdavo/EString.h"
#include "dwc/record.h"

namespace dwc {

class VersionInfo : public Record<VersionInfo> {
public:
    static constexpr const char* kTypeName = "VersionInfo";

    VersionInfo() = default;
    explicit VersionInfo(const VEXAllocator*) {}
    VersionInfo(uint32_t major, uint32_t minor, uint32_t crfix)
        : VersionMajor(major), VersionMinor(minor), VersionCrFix(crfix) {}
    const char* TypeName() const override { return kTypeName; }

    static constexpr auto Fields() {
        return std::tuple{MakeField("VersionMajor", &VersionInfo::VersionMajor),
                          MakeField("VersionMinor", &VersionInfo::VersionMinor),
                          MakeField("VersionCrFix", &VersionInfo::VersionCrFix)};
    }

    uint32_t VersionMajor = 0;
    uint32_t VersionMinor = 0;
    uint32_t VersionCrFix = 0;
};

class VersionInfoWithBuild : public Record<VersionInfoWithBuild> {
public:
    static constexpr const char* kTypeName = "VersionInfoWithBuild";

    VersionInfoWithBuild() = default;
    explicit VersionInfoWithBuild(const VEXAllocator*) {}
    VersionInfoWithBuild(uint32_t major, uint32_t minor, uint32_t crfix, uint32_t build)
        : VersionMajor(major), VersionMinor(minor), VersionCrFix(crfix), VersionBuild(build) {}
    const char* TypeName() const override { return kTypeName; }

    static constexpr auto Fields() {
        return std::tuple{MakeField("VersionMajor", &VersionInfoWithBuild::VersionMajor),
                          MakeField("VersionMinor", &VersionInfoWithBuild::VersionMinor),
                          MakeField("VersionCrFix", &VersionInfoWithBuild::VersionCrFix),
                          MakeField("VersionBuild", &VersionInfoWithBuild::VersionBuild)};
    }

    uint32_t VersionMajor = 0;
    uint32_t VersionMinor = 0;
    uint32_t VersionCrFix = 0;
    uint32_t VersionBuild = 0;
};

}  // namespace dwc

struct VEXAllocator;
typedef struct fstorage fstorage;

inline constexpr uint32_t kVersionInfoSectionId = 0x400041;

// Stores the record's binary form as section 0x400041 of a writable storage: 0; 1 for a missing
// storage or allocator, 3 when encoding fails, 5 when the section cannot be had or set.
int SetVEXEngineVersion(const VEXAllocator* allocator, fstorage* storage, const dwc::Atom& version);

// Decodes the whole of section 0x400041 of an open storage into the version with one Decode
// call: 0, or 1 (logged) for a null storage, an absent section or a decode that is not complete.
int ReadEngineVersionFromBase(fstorage* storage, dwc::VersionInfoWithBuild* version);

// Opens the base file for shared reading and reads its version: 0; 1 for a null path or
// allocator, an absent or undecodable section; 3 when no storage handle can be had; 4 when the
// file is no storage. The version holds what a failed decode left.
int GetVEXEngineVersion(const VEXAllocator* allocator, const char* path, dwc::VersionInfoWithBuild* version);

bool VersionInfoEquals(const dwc::VersionInfoWithBuild& a, const dwc::VersionInfoWithBuild& b);

// out = directory, a '/' unless it ends in '/' or '\', then the file name: 0; 1 for a null name
// or directory, 2 for an empty directory (out emptied), 3 when out cannot be sized.
int MakeFilePath(const char* file_name, const char* directory, TEString<char>& out);

// The real-time client's records, which embed the version.
#include "cloud_records/ClientConfig.h"
