#include "raise.h"

#include <cstring>

#include "oxa/rtl/conversion.h"
#include "oxa/rtl/exceptions.h"

namespace oxa::system_detail {
namespace {

// A system exception's narrow message goes through the locale; one it cannot decode is replaced.
u16string_t SystemMessage(const char* message) {
    u16string_t text;
    if (Failed(MultibyteToUtf16Converter::AppendTo(message, message + strlen(message), text))) {
        return u16string_t(u"Unknown description");
    }
    return text;
}

}  // namespace

void RaiseSystemException(const char* file, int line, result_t code, const char* message) {
    throw SystemException(file, line, code, SystemMessage(message));
}

void RaiseTimeSystemError(const char* file, int line, const char* message) {
    throw datetime::TimeSystemError(file, line, result::InvalidArgument, SystemMessage(message));
}

void RaiseCheckResultFailed(const char* file, int line, result_t code) {
    throw CheckResultFailedException(file, line, code);
}

}  // namespace oxa::system_detail
