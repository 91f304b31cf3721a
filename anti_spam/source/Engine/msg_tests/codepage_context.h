#pragma once

#include "DIdavo/DynamicContext.h"

namespace msgtest {

// A library context holding the real code-page conversion object and the engine interface.
const dynamic_context_t* CodepageContext();

}  // namespace msgtest
