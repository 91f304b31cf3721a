#pragma once
#include <cstdint>
// Throws the engine generation's GetInterfaceException and answers the code its properties carry.
uint32_t ThrowEngineGetInterface(uint32_t iid, int32_t code);
