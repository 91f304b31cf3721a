#pragma once
// The engine system layer as the MIME code uses it: allocator, log and error exception.
#include "DIdavo/VEXAllocator.h"
#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
