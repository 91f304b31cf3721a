#include "EngineVersion.h"

#include "DIdavo/vex_log.h"
#include "Database.h"
#include "EngineInterface.h"

namespace {

int QueryVersion(dynamic_context_t* context, uint32_t* major, uint32_t* minor, uint32_t* crfix, uint32_t* build) {
    if (context == nullptr) return 1;
    PluginInterface* object = context_find_interface(context, kEngineInterfaceId);
    if (object == nullptr) {
        vex_log_error("%hs. Engine is not initialized correctly", "GetVEXEngineVersion");
        return 1;
    }
    auto* engine = static_cast<EngineInterface*>(object);
    if (engine->GetVersion(major, minor, crfix, build, nullptr) != 0) {
        vex_log_error("%hs. Can't get plugins versions", "GetVEXEngineVersion");
        return 1;
    }
    return 0;
}

}  // namespace

int GetVEXEngineVersion(dynamic_context_t* context, dwc::VersionInfoWithBuild* version) {
    return QueryVersion(context, &version->VersionMajor, &version->VersionMinor, &version->VersionCrFix,
                        &version->VersionBuild);
}

int GetVEXEngineVersionWithoutBuild(dynamic_context_t* context, dwc::VersionInfoWithBuild* version) {
    uint32_t scratch = 0;
    return QueryVersion(context, &version->VersionMajor, &version->VersionMinor, &version->VersionCrFix, &scratch);
}

int ReadEngineVersionFromBase(fstorage* storage, dwc::VersionInfoWithBuild* version) {
    if (storage == nullptr) {
        vex_log_error("%hs. Null pointer passed", "GetVEXEngineVersion");
        return 1;
    }
    fstorage_section* section = fstorage_find_section(storage, kSectionVersionInfo);
    if (section == nullptr) {
        vex_log_info("%hs. No version info section. %hs(%d)", "GetVEXEngineVersion", fstorage_strerror(storage),
                     fstorage_get_last_error(storage));
        return 1;
    }
    const auto* bytes = static_cast<const uint8_t*>(fstorage_section_get_data(section));
    const int64_t size = static_cast<int64_t>(fstorage_section_get_size(section));
    if (bytes == nullptr || version->Decode(bytes, size).status != 0) {
        vex_log_error("%hs. Can't decode engine version", "GetVEXEngineVersion");
        return 1;
    }
    return 0;
}
