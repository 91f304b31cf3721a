#include "raise.h"

#include <stdexcept>

// Stand-in until the framework exceptions are in.
namespace oxa::system_detail {

void RaiseSystemException(const char*, int, result_t, const char* message) {
    throw std::runtime_error(message);
}
void RaiseTimeSystemError(const char*, int, const char* message) { throw std::runtime_error(message); }
void RaiseCheckResultFailed(const char*, int, result_t) { throw std::runtime_error("check failed"); }

}  // namespace oxa::system_detail
