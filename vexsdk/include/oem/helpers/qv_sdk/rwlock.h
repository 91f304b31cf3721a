#pragma once

// The lock of the C interface's handle tables: the framework's writer-preferring lock, which
// treats EBUSY and ETIMEDOUT as success and throws oxa::CheckResultFailedException otherwise.

#include "oxa/system/sync/rw_lock.h"

namespace qv_sdk {

using RwLock = oxa::RwLock;

}  // namespace qv_sdk
