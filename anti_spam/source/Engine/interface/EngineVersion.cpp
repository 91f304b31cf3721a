/*
 * Finds the highest version among the engine and the plugins in its context and hands it out in a
 * caller's version record. Both public functions go through QueryVersion, which looks up the
 * engine interface in the context and calls GetVersion on it. GetVersion starts from the engine's
 * own four numbers and lets entries of the context's interface table replace them when theirs are
 * higher.
 */
#include "EngineVersion.h"

#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "BaseLayout.h"
#include "EngineInterface.h"

namespace {

bool VersionGreater(const uint32_t a[4], const uint32_t b[4]) {
    for (int i = 0; i < 4; ++i) {
        if (a[i] != b[i]) return a[i] > b[i];
    }
    return false;
}

int QueryVersion(dynamic_context_t* context, uint32_t* major, uint32_t* minor, uint32_t* crfix, uint32_t* build) {
    if (context == nullptr) return 1;
    PluginInterface* object = context_find_interface(context, kEngineInterfaceId);
    if (object == nullptr) {
        vex_log_error("%hs. Engine is not initialized correctly", "GetVEXEngineVersion");
        return 1;
    }
    // The cast is unchecked: whatever is registered under kEngineInterfaceId has to be an
    // EngineVersionSource.
    auto* engine = static_cast<EngineVersionSource*>(object);
    if (engine->GetVersion(major, minor, crfix, build, nullptr) != 0) {
        vex_log_error("%hs. Can't get plugins versions", "GetVEXEngineVersion");
        return 1;
    }
    return 0;
}

}  // namespace

int EngineVersionSource::GetVersion(uint32_t* major, uint32_t* minor, uint32_t* crfix, uint32_t* build,
                                    const char** text) {
    uint32_t best[4] = {Major(), Minor(), CrFix(), Build()};
    dynamic_context_t* context = GetContext();
    if (context != nullptr && context->interfaces != nullptr) {
        for (uint32_t i = 0; i < context->interface_count; ++i) {
            const InterfaceEntry* entry = context->interfaces[i];
            if (entry == nullptr || entry->object == nullptr) continue;
            VersionInterface* version = PluginVersionPart(entry->object);
            uint32_t other[4] = {version->Major(), version->Minor(), version->CrFix(), version->Build()};
            if (VersionGreater(other, best)) {
                // All four parts are taken from one plugin together, so the result is a version
                // that something really reports, not a mix of several.
                for (int k = 0; k < 4; ++k) best[k] = other[k];
            }
        }
    }
    *major = best[0];
    *minor = best[1];
    *crfix = best[2];
    *build = best[3];
    if (text != nullptr) *text = "VEX anti-spam engine";
    return VEX_OK;
}

// The version record must not be null. It keeps its old values when the context is null or holds
// no engine.
int GetVEXEngineVersion(dynamic_context_t* context, dwc::VersionInfoWithBuild* version) {
    return QueryVersion(context, &version->VersionMajor, &version->VersionMinor, &version->VersionCrFix,
                        &version->VersionBuild);
}

int GetVEXEngineVersionWithoutBuild(dynamic_context_t* context, dwc::VersionInfoWithBuild* version) {
    uint32_t scratch = 0;
    return QueryVersion(context, &version->VersionMajor, &version->VersionMinor, &version->VersionCrFix, &scratch);
}
