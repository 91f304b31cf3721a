#pragma once

// The host's thread-pool factory (host::IThreadPoolFactory): pools of a fixed number of threads
// that run posted tasks in order, with a handle per task to wait for it or cancel it.

#include "host/thread_pool_factory.h"

namespace qv_service {

// The process-wide factory; its pools live as long as their references.
host::IThreadPoolFactory* HostThreadPoolFactory();

}  // namespace qv_service
