/*
 * Declares the handle and the order in which it is used. A handle comes from lp_create or one of
 * the lp_open functions, serves text and save calls, and ends in lp_close. Results are separate
 * objects that must be freed while their handle is still open.
 */
#pragma once

// The filter database's handle on its linguistic processor: creation, opening, saving and the
// two text operations, as plain functions.

#include <cstdint>

#include "LingPort.h"

// The database's processor settings (the processor's own creation record has its own name).
struct CFLingProcConfig {
    uint32_t settingA;
    uint32_t settingB;
    uint64_t maxWords;
    // Passed whole to SetFlags; lp_create also hands bits 0x4000 and 0x10000 to Create as separate
    // arguments.
    uint32_t flags;
};

// Owns the processor, and keeps the allocator and a copy of the environment because lp_close needs
// both to release it.
struct CFLingProc {
    LingPort* processor;
    const VEXAllocator* allocator;
    LingEnvironment environment;
};

// Owns its result; lp_free_result releases the two together.
struct LingResultHolder {
    LingResult* result;
};

void lp_init_default_config(CFLingProcConfig* config);
CFLingProc* cf_lingproc_create(const VEXAllocator* allocator, const LingEnvironment* environment,
                               const CFLingProcConfig* config);
CFLingProc* lp_create(const VEXAllocator* allocator, const LingEnvironment* environment,
                      const CFLingProcConfig* config);
CFLingProc* lp_open(const VEXAllocator* allocator, const LingEnvironment* environment, fstorage* storage, int mode);
CFLingProc* lp_open_ro(const VEXAllocator* allocator, const LingEnvironment* environment, fstorage* storage);
CFLingProc* lp_open_rw(const VEXAllocator* allocator, const LingEnvironment* environment, fstorage* storage);
CFLingProc* lp_open_shared(const VEXAllocator* allocator, const LingEnvironment* environment, fstorage* storage);
void lp_set_languages_used(CFLingProc* wrapper, int flag);
int lp_save(CFLingProc* wrapper, fstorage* storage, int compact);
void lp_close(CFLingProc* wrapper);
LingResultHolder* lp_process_text(CFLingProc* wrapper, const char* text, int64_t length);
LingResultHolder* lp_process_parts(CFLingProc* wrapper, uint64_t maximum, const char* text, uint64_t length,
                                   const char* second, uint64_t secondLength);
void lp_free_result(CFLingProc* wrapper, LingResultHolder* holder);
