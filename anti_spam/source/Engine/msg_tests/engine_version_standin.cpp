// Stand-in of the engine's version query: these programs run without the engine library.
#include "EngineVersion.h"

int GetVEXEngineVersion(dynamic_context_t*, dwc::VersionInfoWithBuild* version) {
    version->VersionMajor = 6;
    version->VersionMinor = 1;
    version->VersionCrFix = 1;
    version->VersionBuild = 27;
    return 0;
}
