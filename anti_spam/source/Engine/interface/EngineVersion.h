#pragma once

// The engine's own version as the library context reports it, and the version record of a base.

#include "DIdavo/DynamicContext.h"
#include "cloud_records/VersionInfo.h"
#include "fstorage.h"

// The highest version of the engine interface's context; 0, or 1 when the engine is missing.
int GetVEXEngineVersion(dynamic_context_t* context, dwc::VersionInfoWithBuild* version);
// The same, leaving VersionBuild as it was.
int GetVEXEngineVersionWithoutBuild(dynamic_context_t* context, dwc::VersionInfoWithBuild* version);
