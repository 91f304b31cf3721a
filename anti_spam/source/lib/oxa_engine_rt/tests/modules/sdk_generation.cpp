// The SDK generation's GetInterfaceException, thrown and caught inside its own module.
#include "sdk_generation.h"
#include "oxa/rtl/exceptions.h"
#include "vex_export.h"

uint32_t ThrowSdkGetInterface(uint32_t iid, int32_t code) {
    try {
        throw oxa::GetInterfaceException(iid, __FILE__, __LINE__, code);
    } catch (const oxa::GetInterfaceException& e) {
        // The code is passed on only if the iid and the what() text match as well, so a wrongly
        // matched exception object shows up as 0.
        return static_cast<uint32_t>(e.code) == static_cast<uint32_t>(code) && e.iid == iid &&
                       std::string_view(e.what()) == "GetInterfaceException"
                   ? static_cast<uint32_t>(e.code)
                   : 0;
    }
}

// The generations test looks this function up by this exact name after loading the module, so
// renaming it breaks the lookup.
VEX_EXPORT_C uint32_t vex_test_sdk_generation(uint32_t iid, int32_t code) {
    return ThrowSdkGetInterface(iid, code);
}
