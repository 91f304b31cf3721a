#pragma once

#include <stdexcept>
#include <string>

namespace ap {

// The checking library's one exception: a fixed English message, caught only at the service layer.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] void ThrowError(const std::string& message);

}  // namespace ap
