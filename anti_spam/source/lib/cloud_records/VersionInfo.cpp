#include "cloud_records/VersionInfo.h"

#include <initializer_list>

#include "DIdavo/EString.h"
#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "dwc/encoding.h"
#include "BaseLayout.h"
#include "fstorage.h"

namespace dwc {

CodecResult VersionInfoWithBuild::Encode(Writer writer, void* context) const {
    int64_t written = 0;
    for (uint32_t value : {VersionMajor, VersionMinor, VersionCrFix, VersionBuild}) {
        CodecResult r = varint_write(value, writer, context);
        if (r.status != kCodecDone) return {r.status, written};
        written += r.count;
    }
    return {kCodecDone, written};
}

CodecResult VersionInfoWithBuild::Decode(const uint8_t* bytes, int64_t size) {
    uint32_t* fields[] = {&VersionMajor, &VersionMinor, &VersionCrFix, &VersionBuild};
    int64_t used = 0;
    for (uint32_t* field : fields) {
        uint64_t value = 0;
        CodecResult r = varint_read(&value, bytes + used, size - used);
        if (r.status != kCodecDone) return {r.status, used};
        if (value > UINT32_MAX) return {kCodecFailed, used};
        *field = static_cast<uint32_t>(value);
        used += r.count;
    }
    return {kCodecDone, used};
}

void VersionInfoWithBuild::Clear() {
    VersionMajor = VersionMinor = VersionCrFix = VersionBuild = 0;
    Atom::Clear();
}

}  // namespace dwc

int SetVEXEngineVersion(const VEXAllocator* allocator, fstorage* storage, const dwc::VersionInfoWithBuild& version) {
    if (allocator == nullptr || storage == nullptr) {
        vex_log_error("%hs. Null pointer passed", "SetVEXEngineVersion");
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    TEString<char> encoded(allocator);
    dwc::CodecResult r{dwc::kCodecFailed, 0};
    try {
        r = version.Encode(dwc::AppendToEStringSink, &encoded);
    } catch (const VEXErrorException&) {
    }
    if (r.status != dwc::kCodecDone) {
        vex_log_error("%hs.DWC encode error. Error code:%d", "SetVEXEngineVersion", r.status);
        return VEX_ERROR_NO_MEMORY;
    }
    fstorage_section* section = fstorage_get_section(storage, kSectionVersionInfo);
    if (section == nullptr) {
        vex_log_error("%hs: writing version information: fstorage_get_section failed. %hs(%d)", "SetVEXEngineVersion",
                      fstorage_strerror(storage), fstorage_get_last_error(storage));
        return VEX_ERROR_WRITE;
    }
    if (fstorage_section_set_data(section, encoded.Data(), static_cast<size_t>(encoded.Length())) != 0) {
        vex_log_error("%hs: writing version information: fstorage_section_set_data failed. %hs(%d)",
                      "SetVEXEngineVersion", fstorage_strerror(storage), fstorage_get_last_error(storage));
        return VEX_ERROR_WRITE;
    }
    return VEX_OK;
}
