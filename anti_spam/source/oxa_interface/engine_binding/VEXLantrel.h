#pragma once

// The wrapper's C functions over the real-time library: bind it from a base into a library
// context of its own, start, stop and question it. Engine error codes, never an exception.

#include <cstddef>
#include <cstdint>

#include "HostCallbacks.h"

// What a start is given: the bases file, the real-time working directory and the libraries'
// directory (null: the bases' own), as UTF-8 texts.
struct LantrelStartConfig {
    char* base_path;
    char* working_dir;
    char* library_dir;
};

// 0 started; 38 another instance runs; 1, 3, 7, 16, 28, 31, 32 or the library's own code.
int VEXLantrelStartEx(void* locator, void* caller_data, const LantrelStartConfig* config,
                      const LantrelHostEnvironment* environment, void** context);
int VEXLantrelStart(void* locator, const LantrelStartConfig* config, const LantrelHostEnvironment* environment,
                    void** context);
// Stops the instance and releases its library context.
int VEXLantrelStop(void* context);
int VEXLantrelNeedRestart(void* context, const char* base_path, uint8_t* answer);
// Whether another holder has the instance lock of the working directory.
int VEXLantrelIsStarted(const LantrelStartConfig* config, const LantrelHostEnvironment* environment,
                        uint8_t* answer);
// Binds the library without location information, which the loader refuses: always ends with 32
// once the arguments are there. Nothing calls it.
int VEXLantrelVerifyData(const void* data, size_t size, void* out);
