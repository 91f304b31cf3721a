#pragma once

// The engine version of a base.

#include <cstdint>

#include "dwc/atom.h"

namespace dwc {

// Four base-128 varints: major, minor, crfix, build.
class VersionInfoWithBuild : public Atom {
public:
    CodecResult Encode(Writer writer, void* context) const override;
    // Resumes nothing: the whole record must be in the bytes given.
    CodecResult Decode(const uint8_t* bytes, int64_t size) override;
    void Clear() override;
    const char* TypeName() const override { return "VersionInfoWithBuild"; }

    uint32_t VersionMajor = 0;
    uint32_t VersionMinor = 0;
    uint32_t VersionCrFix = 0;
    uint32_t VersionBuild = 0;
};

}  // namespace dwc

struct VEXAllocator;
typedef struct fstorage fstorage;

// Stores the record's binary form as section 0x400041 of a writable storage: 0; 1 for a missing
// storage or allocator, 3 when encoding fails, 5 when the section cannot be had or set.
int SetVEXEngineVersion(const VEXAllocator* allocator, fstorage* storage, const dwc::VersionInfoWithBuild& version);

// The real-time client's records, which embed the version.
#include "cloud_records/ClientConfig.h"
