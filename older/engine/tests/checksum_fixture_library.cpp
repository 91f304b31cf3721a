// A technology library with the version exports of library id 3, whose InitLibrary only says yes:
// the file the loader's checksum step reads in the tests.

#include "DIdavo/DynamicContext.h"
#include "vex_export.h"

VEX_EXPORT_C int LibraryId() { return 3; }
VEX_EXPORT_C int LoaderVersionMajor() { return 5; }
VEX_EXPORT_C int LoaderVersionMinor() { return 7; }
VEX_EXPORT_C int LoaderVersionCrFix() { return 0; }
VEX_EXPORT_C int InitLibrary(dynamic_context_t*, const VEXAllocator*, PluginLocation*, uint32_t) { return 1; }
