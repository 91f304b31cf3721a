#pragma once

// The service layer's own logic error: a description and a result code attached as Boost error
// information, and what() the verbose Boost diagnostic text.

#include <cstdint>
#include <stdexcept>
#include <string>

#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>

namespace cf::helpers {

namespace except_info {
struct Description_Tag;
struct ResultT_Tag;
using Description_ = boost::error_info<Description_Tag, std::string>;
using ResultT_ = boost::error_info<ResultT_Tag, int32_t>;
}  // namespace except_info

class LogicError : public std::logic_error, public boost::exception {
public:
    explicit LogicError(const std::string& description) : std::logic_error(description) {}
    const char* what() const noexcept override;
};

// Throws a LogicError carrying both fields and the throw location.
[[noreturn]] void ThrowLogicError(const std::string& description, int32_t result, const char* function,
                                  const char* file, int line);

}  // namespace cf::helpers
