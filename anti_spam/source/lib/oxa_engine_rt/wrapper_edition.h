#pragma once

// What the engine object wrapper takes of this generation beyond what the engine library uses:
// the result texts and errno table of its edition, the throwing of result-code exceptions and the
// locale conversion of UTF-16 text.

#include <cstddef>
#include <cstdint>

#include "oxa/rtl/result.h"
#include "oxa/rtl/string.h"
#include "oxa_engine_rt/engine_exception.h"
#include "oxa_engine_rt/generation.h"

namespace oxa {
OXA_ENGINE_RT_BEGIN

// A pure table; never fails.
result_t PlatformResultFromErrno(int32_t error) noexcept;

// The code's text; throws std::bad_alloc when memory runs out.
u16string_t ResultCodeToText(result_t code);

// The text in the current locale's multibyte encoding, pairs joined; throws std::bad_alloc when
// memory runs out and std::bad_cast when the locale cannot write the text.
string_t NarrowStringFromWide(const u16string_t& text);

OXA_ENGINE_RT_END
}  // namespace oxa

// Throws for a failing (negative) result.
#define OXA_THROW_IF_FAIL(expr)                                                                         \
    do {                                                                                                \
        const ::oxa::result_t oxa_result_ = (expr);                                                     \
        if (oxa_result_ < 0)                                                                            \
            throw ::oxa::ResultCodeException(__FILE__, __LINE__, "OXA_THROW_IF_FAIL", 17, oxa_result_); \
    } while (false)
#define OXA_CHECK_RESULT(expr)                                                        \
    do {                                                                              \
        const ::oxa::result_t oxa_result_ = (expr);                                   \
        if (oxa_result_ < 0)                                                          \
            throw ::oxa::CheckResultFailedException(__FILE__, __LINE__, oxa_result_); \
    } while (false)
