#pragma once

#include "DIdavo/vex_log.h"

// Every log line is formatted and then dropped, so the formatting of hostile texts is fuzzed too.
inline void QuietFullLog() {
    vex_set_log_level(VEX_LOG_FLOOD);
    vex_set_log_callback(nullptr);
}
