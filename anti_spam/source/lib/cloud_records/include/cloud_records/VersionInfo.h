#pragma once

// The cloud records the engine core writes and reads: the engine version of a base and the
// real-time client's internal item (only its offline-timestamp alternative).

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

// A choice record: varint alternative, varint byte length of the value, the value.
class ClientInternalItem : public Atom {
public:
    enum Alternative : uint32_t { kNone = 0, kConfig = 1, kOfflineBasesTimestamp = 3 };

    CodecResult Encode(Writer writer, void* context) const override;
    void Clear() override;
    const char* TypeName() const override { return "ClientInternalItem"; }

    void ChooseOfflineBasesTimestamp(uint64_t timestamp);
    Alternative Selected() const { return selected_; }
    uint64_t OfflineBasesTimestamp() const { return timestamp_; }

private:
    Alternative selected_ = kNone;
    uint64_t timestamp_ = 0;
};

}  // namespace dwc

struct VEXAllocator;
typedef struct fstorage fstorage;

// Stores the record's binary form as section 0x400041 of a writable storage: 0; 1 for a missing
// storage or allocator, 3 when encoding fails, 5 when the section cannot be had or set.
int SetVEXEngineVersion(const VEXAllocator* allocator, fstorage* storage, const dwc::VersionInfoWithBuild& version);
