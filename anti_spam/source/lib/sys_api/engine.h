#pragma once

// What the system objects use of the engine system layer.

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
