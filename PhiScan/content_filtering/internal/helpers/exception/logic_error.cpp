/*
 * Builds the service layer's logic error and its diagnostic text.
 */
#include "internal/helpers/exception/logic_error.h"

#include <boost/exception/diagnostic_information.hpp>

namespace cf::helpers {

const char* LogicError::what() const noexcept { return boost::diagnostic_information_what(*this, true); }

void ThrowLogicError(const std::string& description, int32_t result, const char* function, const char* file,
                     int line) {
    LogicError error(description);
    // The location comes from the caller's arguments, so the diagnostic names the place that
    // failed and not this helper.
    error << except_info::Description_(description) << except_info::ResultT_(result)
          << boost::throw_function(function) << boost::throw_file(file) << boost::throw_line(line);
    throw error;
}

}  // namespace cf::helpers
