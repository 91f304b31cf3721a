/*
 * Checks how error codes become names and how exceptions become codes. The exception type must
 * give the same name as the plain lookup function and keep its code through a throw. The boundary
 * helper must turn whatever was thrown into a code and exactly one log line.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "DIdavo/VEXBoundary.h"
#include "DIdavo/VEXError.h"
#include "testing/engine/log_capture.h"

namespace {

TEST(VEXErrorException, NamesEveryCodeAndOnlyThose) {
    // The codes have gaps, so the cases sit on both sides of them, such as 10, 11 and 12 or 38, 39
    // and 40. Negative and out-of-range values must also give the placeholder name.
    struct Case {
        int code;
        const char* name;
    } cases[] = {
        {0, "VEX_OK"},
        {1, "VEX_ERROR_INVALID_ARGUMENT"},
        {3, "VEX_ERROR_NO_MEMORY"},
        {10, "VEX_ERROR_HOSTLOOKUP"},
        {11, "VEX_ERROR_???"},
        {12, "VEX_ERROR_CF"},
        {16, "VEX_ERROR_INTERNAL"},
        {30, "VEX_ERROR_CLOUD"},
        {31, "VEX_ERROR_???"},
        {38, "VEX_ERROR_???"},
        {39, "VEX_ERROR_OPEN"},
        {40, "VEX_ERROR_???"},
        {254, "VEX_ERROR_???"},
        {255, "VEX_ERROR_UNSPECIFIED"},
        {256, "VEX_ERROR_???"},
        {-1, "VEX_ERROR_???"},
        {-2147483647 - 1, "VEX_ERROR_???"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(VEXErrorException(c.code).what(), c.name) << c.code;
        EXPECT_STREQ(vex_error_name(c.code), c.name) << c.code;
    }
}

TEST(VEXErrorException, CarriesItsCodeThroughAThrow) {
    try {
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    } catch (const VEXErrorException& e) {
        EXPECT_EQ(e.code, 3);
        EXPECT_EQ(std::string(e.what()), "VEX_ERROR_NO_MEMORY");
    }
    // The code fills one padded pointer-sized slot next to the table pointer. Adding a stored
    // message would break this, so the name has to be looked up from the code.
    static_assert(sizeof(VEXErrorException) == 2 * sizeof(void*), "table pointer and code only");
}

TEST(VEXExceptionCode, GivesTheCodeAndTheLineOfEachKindOfException) {
    struct Case {
        // Lambdas without captures convert to plain function pointers, which lets each row carry
        // its own throw.
        void (*raise)();
        int code;
        const char* line;
    } const cases[] = {
        {[] { throw VEXErrorException(VEX_ERROR_NO_MEMORY); }, 3, "Slot: VEXErrorException: VEX_ERROR_NO_MEMORY"},
        {[] { throw std::runtime_error("broken"); }, 255, "Slot: std::exception: broken"},
        {[] { throw 7; }, 255, "Slot: unkown exception"},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so that the comparison below proves exactly one line was
        // logged.
        vextest::LogCapture log(VEX_LOG_ERROR);
        int code = 0;
        try {
            c.raise();
        } catch (...) {
            // Has to be called inside a catch block, because the exception is not passed and must
            // still be in flight. A VEXErrorException keeps its own code, 3 here, while the others
            // take the fallback code given. The format serves the thrown 7, which is no
            // std::exception.
            code = VEXExceptionCode("Slot", VEX_ERROR_UNSPECIFIED, "%hs: unkown exception");
        }
        EXPECT_EQ(code, c.code) << c.line;
        EXPECT_EQ(log.texts(), std::vector<std::string>{c.line});
    }
}

}  // namespace
