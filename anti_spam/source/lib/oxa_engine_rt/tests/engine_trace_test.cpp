/*
 * Checks that a caught exception becomes both a result code and one trace line. TraceThrown raises
 * an exception and calls the tracing function inside the handler, where the exception is still
 * current; a recording tracer keeps the text for comparison. The code must come out the same when
 * the tracer is absent or refuses the record.
 */
#include "oxa_engine_rt/engine_trace.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "testing/oxa/recording_tracer.h"
#include "testing/oxa/test_locator.h"

namespace oxa {
namespace {

using Thrower = std::function<void()>;

// TraceCurrentException finds the exception through the runtime, so it must be called while the
// handler is active. The final 0 is reached only if the thrower returns normally.
result_t TraceThrown(const Thrower& thrower, ITracer* tracer, const char* prefix) {
    try {
        thrower();
    } catch (...) {
        return TraceCurrentException(tracer, prefix);
    }
    return 0;
}

// The code travels as the "oxa.result" property, apart from the message, so the text "failed" does
// not show it.
ResultCodeException WithResult(result_t code) {
    ResultCodeException e("rce.cpp", 12, u16string_t(u"failed"));
    SetResultCodeProperty(e.GetData().properties, "oxa.result", code, 0);
    return e;
}

// A GetInterfaceException of its own class, as framework code derives them.
class ServiceMissing : public GetInterfaceException {
public:
    using GetInterfaceException::GetInterfaceException;
};

// Specific classes must be recognised before their bases: bad_alloc, length_error and
// runtime_error all derive from std::exception, yet each has its own expected code. A thrown int
// has no text to offer and gets a fixed one.
TEST(EngineTraceTest, CatchOrderGivesTheCodeAndTheText) {
    struct Case {
        const char* what;
        Thrower thrower;
        uint32_t code;
        std::string text;  // after the prefix
    };
    const Case cases[] = {
        {"result code exception", [] { throw WithResult(static_cast<result_t>(0x80000046)); }, 0x80000046,
         "failed. At rce.cpp(12) "},
        {"successful result",
         [] {
             // The code 1 is not negative and would read as success if it were returned for a
             // thrown exception, so 0x80000152 is expected instead. The trace text still shows the
             // original value.
             exception e("e.cpp", 3);
             e.GetData().message = "odd";
             SetResultCodeProperty(e.GetData().properties, "oxa.result", 1, 0);
             throw e;
         },
         0x80000152, "e.cpp(3): odd. Properties:\noxa.result=0x00000001\nCall stack:\n"},
        {"other framework exception", [] { throw Exception("x.cpp", 4, u16string_t(u"plain")); }, 0x80000151,
         "plain. At x.cpp(4) "},
        {"bad_alloc", [] { throw std::bad_alloc(); }, 0x80000041, "std::bad_alloc"},
        {"bad_cast", [] { throw std::bad_cast(); }, 0x80000047, "std::bad_cast"},
        {"length_error", [] { throw std::length_error("too long"); }, 0x8000005C, "too long"},
        {"out_of_range", [] { throw std::out_of_range("where"); }, 0x8000005E, "where"},
        {"invalid_argument", [] { throw std::invalid_argument("bad"); }, 0x80000046, "bad"},
        {"runtime_error", [] { throw std::runtime_error("boom"); }, 0x80000151, "boom"},
        {"int", [] { throw 7; }, 0x80000072, "unknown exception"},
    };
    for (const Case& c : cases) {
        vextest::oxa::RecordingTracer tracer;
        EXPECT_EQ(static_cast<uint32_t>(TraceThrown(c.thrower, &tracer, "pfx")), c.code) << c.what;
        ASSERT_EQ(tracer.lines().size(), 1u) << c.what;
        EXPECT_EQ(tracer.lines()[0].level, 300) << c.what;
        EXPECT_EQ(tracer.lines()[0].text, "pfx " + c.text) << c.what;

        // The same thrower runs a second time with a null tracer, which is why the cases hold
        // callables and not finished exceptions.
        EXPECT_EQ(static_cast<uint32_t>(TraceThrown(c.thrower, nullptr, "pfx")), c.code)
            << c.what << ", no tracer";
    }
    // Runs outside any handler, so there is no current exception to classify; this case has a code
    // of its own.
    EXPECT_EQ(static_cast<uint32_t>(TraceCurrentException(nullptr, nullptr)), 0x80000150u)
        << "nothing handled";
}

TEST(EngineTraceTest, NestedExceptionsFollowTheOuterOne) {
    auto thrower = [] {
        try {
            throw std::runtime_error("inner failure");
        } catch (...) {
            // std::throw_with_nested captures the exception being handled, so it has to be called
            // inside this catch block. It throws a type derived from ServiceMissing, which must
            // still be caught as a GetInterfaceException.
            std::throw_with_nested(
                ServiceMissing("svc.cpp", 103, 0x6EF3329B, 0, static_cast<result_t>(0x8000004C)));
        }
    };
    vextest::oxa::RecordingTracer tracer;
    // The code is that of the outer exception, 0x8000004C, not the 0x80000151 that a lone
    // runtime_error gives. With a null prefix the text starts directly with the report.
    EXPECT_EQ(static_cast<uint32_t>(TraceThrown(thrower, &tracer, nullptr)), 0x8000004Cu);
    ASSERT_EQ(tracer.texts().size(), 1u);
    EXPECT_EQ(
        tracer.texts()[0],
        "svc.cpp(103): Can't get interface. Properties:\noxa.iid=0x6ef3329b\noxa.serviceKey=0x00000000\n"
        "oxa.result=0x8000004c\nCall stack:\ninner failure");
}

TEST(EngineTraceTest, ThroughTheLocatorsTracer) {
    vextest::oxa::RecordingTracer tracer;
    vextest::oxa::TestServiceLocator locator;
    locator.Provide(ITracer::iid, &tracer);
    EXPECT_EQ(static_cast<uint32_t>(TraceThrown([] { throw std::bad_alloc(); }, nullptr, nullptr)),
              0x80000041u);
    try {
        throw std::out_of_range("index");
    } catch (...) {
        EXPECT_EQ(static_cast<uint32_t>(TraceCurrentExceptionOnObject(&locator, "op:")), 0x8000005Eu);
    }
    EXPECT_EQ(tracer.texts(), std::vector<std::string>{"op: index"});
    // The tracer obtained from the locator arrives with a reference, and a count of zero proves
    // that it was released after the line was written.
    EXPECT_EQ(tracer.references(), 0) << "the tracer reference is given back";

    // Neither a locator without a tracer nor a null locator may change the code; only the trace
    // line is lost.
    vextest::oxa::TestServiceLocator empty;
    try {
        throw std::out_of_range("index");
    } catch (...) {
        EXPECT_EQ(static_cast<uint32_t>(TraceCurrentExceptionOnObject(&empty, "op:")), 0x8000005Eu);
        EXPECT_EQ(static_cast<uint32_t>(TraceCurrentExceptionOnObject(nullptr, "op:")), 0x8000005Eu);
    }
}

TEST(EngineTraceTest, RefusedRecordStillGivesTheCode) {
    vextest::oxa::RecordingTracer tracer(100);  // nothing at level 300 is wanted
    EXPECT_EQ(static_cast<uint32_t>(
                  TraceThrown([] { throw WithResult(static_cast<result_t>(0x80000046)); }, &tracer, "pfx")),
              0x80000046u);
    EXPECT_TRUE(tracer.lines().empty());
}

TEST(EngineTraceTest, DescriptionWithAnUndecodableFileName) {
    // Under the C locale, bytes above 0x7F do not decode.
    Exception e("dir/\xFF\xFE.cpp", 9, u16string_t(u"broken"));
    u16string_t text = DescribeWithLocation(e);
    EXPECT_EQ(std::u16string(text.data(), text.size()), u"broken. At dir/??.cpp(9) ");
    // With no file and no description only the fixed pieces and the signed line number remain.
    Exception no_file(nullptr, -2, u16string_t());
    u16string_t bare = DescribeWithLocation(no_file);
    EXPECT_EQ(std::u16string(bare.data(), bare.size()), u". At (-2) ");
}

}  // namespace
}  // namespace oxa
