#pragma once

// The process-wide table of check results the caller can read, and its lock.

#include "handle_table.h"
#include "oem/helpers/qv_sdk/rwlock.h"
#include "sdk/check_result.h"

namespace vexsdk {

struct ResultTable {
    qv_sdk::RwLock lock;
    HandleTable<CheckResult> results;

    static ResultTable& Instance();
};

}  // namespace vexsdk
