#pragma once

#include "DIdavo/DynamicContext.h"

namespace citest {
// A library context holding the real code-page interface, for the life of the test program.
const dynamic_context_t* CodepageContext();
}  // namespace citest
