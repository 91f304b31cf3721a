#pragma once

// The real-time library's failures: LantrelException carries code 31 and a message; the
// transport throws LantrelInterrupt when it finds its stop flag set in the middle of an exchange.

#include <cstdint>
#include <string>
#include <string_view>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/VEXError.h"
#include "lantrel/LantrelText.h"

namespace lantrel {

class LantrelException : public VEXErrorException {
public:
    // The message lives on the process allocator, which the library's entry makes the host's.
    explicit LantrelException(std::string_view message)
        : VEXErrorException(31), message_(MakeText(vex_get_allocator(), message)) {}
    LantrelException(std::string_view message, int64_t value) : LantrelException(message) {
        message_ += ",value=";
        message_ += std::to_string(value).c_str();
    }

    const char* what() const override { return message_.c_str(); }
    virtual int Kind() const { return 1; }

private:
    Text message_;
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
