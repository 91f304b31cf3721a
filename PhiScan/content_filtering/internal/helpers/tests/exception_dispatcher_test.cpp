/*
 * Checks how a caught exception becomes a result code and one line of trace. A table pairs a
 * function that throws with the expected code and text, and one parameterized test runs each row
 * at two tracer thresholds. Two further tests look at the diagnostic text of LogicError and at the
 * dispatcher's refusal of a null tracer.
 */
#include "internal/helpers/exception/exception_dispatcher.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>

#include <boost/exception/get_error_info.hpp>

#include "internal/helpers/exception/logic_error.h"
#include "oxa/rtl/exceptions.h"
#include "testing/oxa/recording_tracer.h"

namespace {

using cf::helpers::ExceptionDispatcher;

struct Case {
    const char* name;
    std::function<void()> raise;
    uint32_t code;
    // It is called only at the threshold where a line is expected, after the code has been
    // compared.
    std::function<std::string()> line;  // what the dispatcher must write after "AddText: "
};

// Google Test finds this by argument lookup and prints the name in a failure; otherwise it would
// dump the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Throws and catches to get a LogicError that carries the fields ThrowLogicError attaches, then
// returns a copy. File and line are fixed arguments, so the object thrown by a case and the one
// that supplies its expected text have the same what().
cf::helpers::LogicError MakeLogicError() {
    try {
        cf::helpers::ThrowLogicError("bad input", oxa::result::InvalidArgument, "AddText", "session.cpp", 41);
    } catch (const cf::helpers::LogicError& e) {
        return e;
    }
    return cf::helpers::LogicError("unreachable");
}

// Exceptions with a result of their own keep it, as InvalidArgument gives 0x80000046, and those
// without one get 0x80000040. A carried result of 0 must not come back as success, so it also maps
// to 0x80000040. std::length_error derives from std::logic_error but has its own code, 0x8000004b,
// and its bare text.
const Case kCases[] = {
    {"LogicErrorCarriesItsResult", [] { throw MakeLogicError(); }, 0x80000046,
     [] { return std::string(MakeLogicError().what()); }},
    {"LogicErrorWithoutResult", [] { throw cf::helpers::LogicError("plain"); }, 0x80000040,
     [] { return std::string(cf::helpers::LogicError("plain").what()); }},
    {"CheckFailed", [] { throw oxa::CheckFailedException("check.cpp", 7); }, 0x80000040,
     [] { return std::string("oxa::Exception CheckFailedException - . At check.cpp(7) "); }},
    {"ResultCodeWithMessage",
     [] { throw oxa::ResultCodeException("input.cpp", 12, oxa::result::InvalidArgument, oxa::u16string_t(u"no subject")); },
     0x80000046,
     [] {
         return std::string(
             "oxa::ResultCodeException ResultCodeException - no subject: 0x80000046 (Invalid argument). At input.cpp(12) ");
     }},
    {"ResultCodeZeroIsNoSuccess", [] { throw oxa::ResultCodeException("zero.cpp", 3, 0); }, 0x80000040,
     [] { return std::string("oxa::ResultCodeException ResultCodeException - 0x00000000 (No error). At zero.cpp(3) "); }},
    {"RuntimeError", [] { throw oxa::RuntimeError("rt.cpp", 5, oxa::u16string_t(u"gone")); }, 0x80000040,
     [] { return std::string("oxa::RuntimeError RuntimeError - gone. At rt.cpp(5) "); }},
    {"LengthErrorIsNoLogicErrorOfOurs", [] { throw std::length_error("too long"); }, 0x8000004b,
     [] { return std::string("too long"); }},
    {"InvalidArgument", [] { throw std::invalid_argument("negative"); }, 0x80000046,
     [] { return std::string("Invalid argument negative"); }},
    {"BadAlloc", [] { throw std::bad_alloc(); }, 0x80000041,
     [] { return std::string("Not enough memory ") + std::bad_alloc().what(); }},
};

class Dispatch : public ::testing::TestWithParam<Case> {};

TEST_P(Dispatch, MapsTheExceptionToItsCodeWithOneErrorLine) {
    const Case& c = GetParam();
    // The error line has level 300, so a threshold of 1000 lets it through and 200 suppresses it.
    // The returned code must be the same in both runs.
    for (int32_t threshold : {1000, 200}) {
        vextest::oxa::RecordingTracer tracer(threshold);
        {
            const ExceptionDispatcher dispatcher(&tracer);
            oxa::result_t code = 0;
            try {
                c.raise();
            } catch (const std::exception&) {
                // Dispatch is given only the function name, so it has to be called inside the
                // handler, while the exception is still the current one.
                code = dispatcher.Dispatch("AddText");
            }
            EXPECT_EQ(static_cast<uint32_t>(code), c.code);
        }
        const auto lines = tracer.lines();
        if (threshold < 300) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        // An assertion that ends the test, because the next lines index lines[0].
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, 300);
        EXPECT_EQ(lines[0].text, "AddText: " + c.line());
    }
}

INSTANTIATE_TEST_SUITE_P(AddText, Dispatch, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// The result is searched for as signed decimal text: 0x80000046 as int32_t is -2147483578. Only
// the presence of each piece is checked, not the order or layout.
TEST(LogicError, WhatIsBoostsDiagnosticTextWithBothFields) {
    const std::string what = MakeLogicError().what();
    for (const std::string& field : {std::string("session.cpp(41)"), std::string("AddText"),
                                    std::string("cf::helpers::LogicError"), std::string("Description_"),
                                    std::string("bad input"), std::string("ResultT_"),
                                    std::to_string(static_cast<int32_t>(0x80000046))}) {
        EXPECT_NE(what.find(field), std::string::npos) << field << " in " << what;
    }
}

TEST(ExceptionDispatcher, RefusesANullTracer) {
    try {
        ExceptionDispatcher dispatcher(nullptr);
        FAIL() << "constructed";
    } catch (const cf::helpers::LogicError& e) {
        // get_error_info returns a null pointer for a field that was never attached, so these
        // dereferences rely on all three fields being there.
        EXPECT_EQ(*boost::get_error_info<cf::helpers::except_info::Description_>(e), "Null tracer parameter");
        EXPECT_EQ(static_cast<uint32_t>(*boost::get_error_info<cf::helpers::except_info::ResultT_>(e)), 0x80000046u);
        EXPECT_STREQ(*boost::get_error_info<boost::throw_function>(e), "ExceptionDispatcher");
    }
}

}  // namespace
