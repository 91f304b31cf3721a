/*
 * Raises Error from one place; control does not return to the caller.
 */
#include "error.h"

namespace ap {

void ThrowError(const std::string& message) { throw Error(message); }

}  // namespace ap
