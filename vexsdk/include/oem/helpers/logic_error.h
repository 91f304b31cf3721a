#pragma once

// Wrong arguments of the helpers' Create operations: a standard logic error whose text is the
// description, carrying the result code and the description as Boost error information, with
// the place of the throw.

#include <cstdint>
#include <stdexcept>
#include <string>

#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

namespace oem::helpers {

namespace except_info {
using ResultT_ = boost::error_info<struct ResultTag, uint32_t>;
using Description_ = boost::error_info<struct DescriptionTag, std::string>;
}  // namespace except_info

class LogicError : public std::logic_error, public virtual boost::exception {
public:
    explicit LogicError(const std::string& description) : std::logic_error(description) {}
};

// Throws LogicError with `code` and `description` where it is called.
#define OEM_HELPERS_THROW_LOGIC_ERROR(code, description)                                               \
    BOOST_THROW_EXCEPTION(::oem::helpers::LogicError(description)                                     \
                          << ::oem::helpers::except_info::ResultT_(code)                              \
                          << ::oem::helpers::except_info::Description_(description))

}  // namespace oem::helpers
