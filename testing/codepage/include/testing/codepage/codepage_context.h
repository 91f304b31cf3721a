#pragma once

#include "DIdavo/DynamicContext.h"

namespace vextest {

// A library context for the life of the test program, holding the real code-page interface and
// the engine's version part (the check and its real-time bases read the engine's version).
const dynamic_context_t* SharedCodepageContext();

}  // namespace vextest
