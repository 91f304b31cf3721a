#pragma once

// The script and the record of the stand-in real-time library. The library keeps one block in
// its globals; a test opens the library itself first (with RTLD_NODELETE, so the block outlives
// every binding) and reaches the block through the export FakeRealtimeControlBlock.

#include <stddef.h>
#include <stdint.h>

#include "lantrel/LantrelInterface.h"

struct FakeRealtimeControl {
    // Script.
    int start_code;         // answered by Start once it holds the lock
    int throw_on_start;     // Start stores its context, then throws LantrelException(throw_text)
    char throw_text[128];
    uint8_t need_restart_answer;
    int need_restart_code;

    // Record.
    int init_calls;
    int start_calls;  // that reached the lock
    int stop_calls;
    int is_started_calls;
    int need_restart_calls;
    void* locator;
    void* caller_data;
    int had_callbacks;
    lantrel::LantrelCallbacks callbacks;
    char working_dir[1024];
    int had_config;
    size_t config_size;
    uint8_t config[1 << 16];  // the first bytes of a longer one
    int had_stamp;
    uint8_t stamp[8];
    uint32_t log_level;  // of the library context, at Start
};

using FakeRealtimeControlFunction = FakeRealtimeControl* (*)();

inline constexpr char kFakeRealtimeLockName[] = "lantrel.lock";
