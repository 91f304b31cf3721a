#pragma once
#include <cstdint>
#include <string_view>
// Throws the SDK generation's GetInterfaceException and answers the code it caught (0 on a mismatch).
uint32_t ThrowSdkGetInterface(uint32_t iid, int32_t code);
