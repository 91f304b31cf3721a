// The engine generation's GetInterfaceException, thrown and caught inside its own module.
#include "engine_generation.h"
#include "oxa_engine_rt/engine_exception.h"
#include "vex_export.h"

uint32_t ThrowEngineGetInterface(uint32_t iid, int32_t code) {
    try {
        throw oxa::GetInterfaceException("objclient", 103, iid, 0, code);
    } catch (const oxa::GetInterfaceException& e) {
        return static_cast<uint32_t>(oxa::ResultCodeFromProperties(e));
    }
}

VEX_EXPORT_C uint32_t vex_test_engine_generation(uint32_t iid, int32_t code) {
    return ThrowEngineGetInterface(iid, code);
}
