#pragma once

#include "oxa/rtl/object.h"

namespace oxa {

// Guards the one-time construction of function-local statics, process-wide (per module). Spins
// on an atomic exchange; after 4000 failed tries it sleeps 1 ms before each further try.
class StaticInitSpinLock : NonCopyable {
public:
    StaticInitSpinLock();
    ~StaticInitSpinLock();
};

}  // namespace oxa
