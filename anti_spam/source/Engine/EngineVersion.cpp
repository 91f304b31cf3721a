/*
 * Reads the engine's version numbers through a dynamic context. Both public functions share one
 * helper, which finds the engine interface by its id and queries it. They return 0 on success and
 * 1 when the context is null, the interface is not found or the query fails.
 */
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
    // Receives the build number, so VersionBuild in the caller's record stays untouched.
    uint32_t scratch = 0;
    return QueryVersion(context, &version->VersionMajor, &version->VersionMinor, &version->VersionCrFix, &scratch);
}
