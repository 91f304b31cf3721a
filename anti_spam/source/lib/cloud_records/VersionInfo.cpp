#include "cloud_records/VersionInfo.h"

#include <initializer_list>

#include "dwc/encoding.h"

namespace dwc {

CodecResult VersionInfoWithBuild::Encode(Writer writer, void* context) const {
    int64_t written = 0;
    for (uint32_t value : {VersionMajor, VersionMinor, VersionCrFix, VersionBuild}) {
        CodecResult r = varint_write(value, writer, context);
        if (r.status != 0) return {r.status, written};
        written += r.count;
    }
    return {0, written};
}

CodecResult VersionInfoWithBuild::Decode(const uint8_t* bytes, int64_t size) {
    uint32_t* fields[] = {&VersionMajor, &VersionMinor, &VersionCrFix, &VersionBuild};
    int64_t used = 0;
    for (uint32_t* field : fields) {
        uint64_t value = 0;
        CodecResult r = varint_read(&value, bytes + used, size - used);
        if (r.status != 0) return {r.status, used};
        if (value > UINT32_MAX) return {-1, used};
        *field = static_cast<uint32_t>(value);
        used += r.count;
    }
    return {0, used};
}

void VersionInfoWithBuild::Clear() {
    VersionMajor = VersionMinor = VersionCrFix = VersionBuild = 0;
    Atom::Clear();
}

void ClientInternalItem::ChooseOfflineBasesTimestamp(uint64_t timestamp) {
    Clear();
    selected_ = kOfflineBasesTimestamp;
    timestamp_ = timestamp;
}

void ClientInternalItem::Clear() {
    selected_ = kNone;
    timestamp_ = 0;
    Atom::Clear();
}

CodecResult ClientInternalItem::Encode(Writer writer, void* context) const {
    if (selected_ != kOfflineBasesTimestamp) return {-1, 0};
    CodecResult length = varint_write(timestamp_, nullptr, nullptr);
    int64_t written = 0;
    for (uint64_t value : {static_cast<uint64_t>(selected_), static_cast<uint64_t>(length.count), timestamp_}) {
        CodecResult r = varint_write(value, writer, context);
        if (r.status != 0) return {r.status, written};
        written += r.count;
    }
    return {0, written};
}

}  // namespace dwc
