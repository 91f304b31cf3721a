#pragma once

// The engine library carries a later generation of the framework run time than the SDK's, with
// classes of the same names (oxa::GetInterfaceException and the others). Its names live in an
// inline namespace, so sources still write oxa::GetInterfaceException while the symbols of the two
// generations differ and both can be linked into one process. A file includes the headers of one
// generation only.

#define OXA_ENGINE_RT_BEGIN inline namespace engine_rt {
#define OXA_ENGINE_RT_END }
