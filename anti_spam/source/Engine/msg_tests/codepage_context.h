#pragma once

#include "DIdavo/DynamicContext.h"

namespace msgtest {

// A library context holding the real code-page conversion object.
const dynamic_context_t* CodepageContext();

}  // namespace msgtest
