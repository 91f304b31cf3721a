// The base compilation's entry until the compiler driver is bound here: it makes the argument
// checks and refuses the rest as an engine that cannot be bound. Alone in its file, so that a
// test can link its own recording definition in its place.

#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "VEXEngineCalls.h"

int VEXDataBaseCompile(void* environment, const char* update_dir, const char* rules_dir,
                       const char* working_dir, const char* base_path, const char* library_dir,
                       const uint32_t* flags) {
    (void)environment;
    (void)rules_dir;
    if (update_dir == nullptr || working_dir == nullptr || base_path == nullptr || flags == nullptr) {
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    if (library_dir == nullptr) {
        vex_log_error("Argument out_dll_dir_path == NULL. It is not valid when shared mode");
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    return VEX_ERROR_ENGINE_INIT;
}
