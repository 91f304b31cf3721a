#pragma once

// Marks the entry points a shared object exports; everything else stays hidden.
#define VEX_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#define VEX_EXPORT_C extern "C" VEX_EXPORT
#else
#define VEX_EXPORT_C VEX_EXPORT
#endif
