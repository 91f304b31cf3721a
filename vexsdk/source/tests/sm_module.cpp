// A module for the service maker's loading tests: with the entry, or (SM_NO_ENTRY) without it.
#include <cstdint>

#include "vex_export.h"

#ifndef SM_NO_ENTRY
VEX_EXPORT_C uint32_t oxaGetObjectFactory(void*, uint32_t, void** out) {
    *out = nullptr;
    return 0x80000043u;
}
#else
VEX_EXPORT_C int SmModuleWithoutEntry() { return 1; }
#endif
