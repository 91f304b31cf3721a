/*
 * Turns the exception being handled into a log line and an int code; it must be called inside a
 * catch block, as the bare throw otherwise terminates the program.
 */
#include "DIdavo/VEXBoundary.h"

#include <exception>

#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"

int VEXExceptionCode(const char* name, int failure, const char* unknown_format) {
    try {
        throw;
    } catch (const VEXErrorException& e) {
        vex_log_error("%hs: VEXErrorException: %hs", name, e.what());
        return e.code;
    } catch (const std::exception& e) {
        vex_log_error("%hs: std::exception: %hs", name, e.what());
    } catch (...) {
        vex_log_error(unknown_format, name);
    }
    return failure;
}
