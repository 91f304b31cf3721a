#pragma once

// The real-time library's failures: LantrelException carries code 31 and a message; the
// transport throws LantrelInterrupt when it finds its stop flag set in the middle of an exchange.

#include <cstdint>
#include <string>

#include "DIdavo/VEXError.h"

namespace lantrel {

class LantrelException : public VEXErrorException {
public:
    explicit LantrelException(std::string message) : VEXErrorException(31), message_(std::move(message)) {}
    LantrelException(std::string message, int64_t value)
        : VEXErrorException(31), message_(std::move(message) + ",value=" + std::to_string(value)) {}

    const char* what() const override { return message_.c_str(); }
    virtual int Kind() const { return 1; }

private:
    std::string message_;
};

class LantrelInterrupt : public LantrelException {
public:
    using LantrelException::LantrelException;
    int Kind() const override { return 3; }
};

}  // namespace lantrel

#define LANTREL_STRINGIFY2(x) #x
#define LANTREL_STRINGIFY(x) LANTREL_STRINGIFY2(x)
#define LANTREL_WHERE __FILE__ ":" LANTREL_STRINGIFY(__LINE__)

// "assertion <condition> at <file>:<line>"
#define LANTREL_ASSERT(condition)                                                              \
    do {                                                                                       \
        if (!(condition)) throw ::lantrel::LantrelException("assertion " #condition " at " LANTREL_WHERE); \
    } while (0)

#define LANTREL_THROW_INTERRUPT() throw ::lantrel::LantrelInterrupt("Lantrel interrupted: " LANTREL_WHERE)
