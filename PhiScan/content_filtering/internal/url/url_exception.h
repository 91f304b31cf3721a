#pragma once

#include <string>

#include "ap/error.h"

namespace ap::url {

// Loading a URL base and the mode check of its analyses fail with this.
class Exception : public ap::Error {
public:
    explicit Exception(const std::string& message) : ap::Error(message) {}
};

}  // namespace ap::url
