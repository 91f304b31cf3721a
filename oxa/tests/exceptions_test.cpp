/*
 * Checks how the exception classes behave from throw to trace: the description text they build,
 * the type that survives streaming, rethrowing and cloning, and the numeric code they map to.
 * Small helpers run a throwing callable and do their work inside the catch block, because the
 * functions under test read the exception currently being handled. Tests whose result depends on
 * character conversion run in a fixture that switches the process to the "C" locale and restores
 * it. The last tests cover byte-to-UTF-16 conversion, where bad input comes out as one of these
 * exceptions.
 */
#include "oxa/rtl/exceptions.h"

#include <clocale>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "oxa/rtl/conversion.h"
#include "testing/oxa/recording_tracer.h"
#include "testing/oxa/test_locator.h"

namespace {

using oxa::u16string_t;
using vextest::oxa::RecordingTracer;

// Gives bytes that gtest can compare and print. The converter's result code is dropped here, so a
// failed conversion would show up as a mismatch in the calling check.
std::string Utf8(const u16string_t& text) {
    std::string out;
    oxa::Utf16ToUtf8Converter::Convert(text.begin(), text.end(), out, 0);
    return out;
}

TEST(Exceptions, DescriptionsOfEachKind) {
    struct Case {
        // A callable is stored instead of an exception because the cases have different classes;
        // each one builds its temporary and reduces it to the common description text.
        std::function<u16string_t()> describe;
        std::string expected;
    } cases[] = {
        {[] { return oxa::CheckResultFailedException("f.cpp", 1, oxa::result::InvalidArgument).GetDescription(); },
         "0x80000046 (Invalid argument)"},
        {[] { return oxa::BadQueryInterfaceException(0x6EF3329B, "f.cpp", 1).GetDescription(); }, "iid = 0x6ef3329b"},
        {[] { return (oxa::BadQueryInterfaceException(0x1, "f.cpp", 1) << "query").GetDescription(); },
         "query: iid = 0x00000001"},
        {[] { return oxa::GetInterfaceException(0x6ef3329b, "f.cpp", 1, oxa::result::NotFound).GetDescription(); },
         "0x8000004c (Not found): iid = 0x6ef3329b"},
        {[] {
             return oxa::ResultCodeException("f.cpp", 1, oxa::result::FileNotFound, u16string_t(u"open failed"))
                 .GetDescription();
         },
         "open failed: 0x80010102 (File not found)"},
        {[] { return (oxa::RuntimeError("f.cpp", 1) << "plain").GetDescription(); }, "plain"},
        {[] { return (oxa::CheckFailedException("f.cpp", 1) << "clsid = " << std::hex << 0x15824474u).GetDescription(); },
         "clsid = 15824474"},
        {[] {
             // The stream state lasts from one insertion to the next: 10u is written before
             // std::hex and stays "10", while 255u and 16u after it become "ff" and "10".
             return (oxa::CheckFailedException("f.cpp", 1) << "n=" << 10u << " " << std::hex << 255u << " " << 16u)
                 .GetDescription();
         },
         "n=10 ff 10"},
    };
    for (const auto& c : cases) EXPECT_EQ(Utf8(c.describe()), c.expected);

    EXPECT_STREQ(oxa::CheckResultFailedException("f", 1, 0).what(), "CheckResultFailedException");
    EXPECT_STREQ(oxa::datetime::TimeSystemError("f", 1, 0).what(), "TimeSystemError");
    // The text of std::exception is left to the library, so it is compared with a fresh instance
    // instead of a literal. This class adds no name of its own, unlike the others checked here.
    EXPECT_STREQ(oxa::contract::RequireViolation("f", 1).what(), std::exception().what());
    EXPECT_STREQ(oxa::LockError().what(), "LockError");
}

TEST(Exceptions, InsertionKeepsTheThrownType) {
    try {
        // A throw expression copies by static type, so the insertion has to yield
        // GetInterfaceException itself. If it yielded a base reference, the thrown copy would lose
        // iid and this handler would not match.
        throw oxa::GetInterfaceException(0x10, "f.cpp", 2, oxa::result::NotFound) << "ctx";
    } catch (const oxa::GetInterfaceException& e) {
        EXPECT_EQ(e.iid, 0x10u);
        EXPECT_EQ(Utf8(e.message), "ctx");
        return;
    }
    FAIL() << "not caught as GetInterfaceException";
}

// ExceptionToResultCode takes no argument and works on the exception in flight, so it has to be
// called while the handler is still active.
oxa::result_t MapThrown(const std::function<void()>& thrower) {
    try {
        thrower();
    } catch (...) {
        return oxa::ExceptionToResultCode();
    }
    // Reached when the callable returns normally; the value equals no code in the table, so a
    // missing throw fails the comparison.
    return 12345;
}

TEST(Exceptions, MappingToResultCodes) {
    struct Case {
        std::function<void()> thrower;
        // Kept unsigned because result codes are signed and failures have the top bit set; the
        // loop casts the actual value to match.
        uint32_t code;
    } cases[] = {
        {[] { throw oxa::contract::RequireViolation("f", 1); }, 0x80000073},
        {[] { throw oxa::contract::InvariantViolation("f", 1); }, 0x80000074},
        {[] { throw oxa::contract::EnsureViolation("f", 1); }, 0x80000075},
        {[] { throw oxa::ResultCodeException("f", 1, 0); }, 0x80000040},
        {[] { throw oxa::ResultCodeException("f", 1, 1); }, 0x00000001},
        {[] { throw oxa::GetInterfaceException(5, "f", 1, oxa::result::AccessDenied); }, 0x80000045},
        {[] { throw oxa::RuntimeError("f", 1); }, 0x80000072},
        {[] { throw oxa::contract::Exception("f", 1); }, 0x80000072},
        {[] { throw std::bad_alloc(); }, 0x80000041},
        {[] { throw std::length_error("x"); }, 0x80000041},
        {[] { throw std::runtime_error("x"); }, 0x80000072},
        {[] { throw 7; }, 0x80000072},
    };
    // A carried code passes through, as with 1, but 0 would read as success and therefore becomes
    // 0x80000040. Types without a code share 0x80000072, even a thrown int, while bad_alloc and
    // length_error both give 0x80000041.
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(static_cast<uint32_t>(MapThrown(cases[i].thrower)), cases[i].code) << "case " << i;
    }
}

TEST(Exceptions, RethrowAndCloneUseTheirOwnClass) {
    const oxa::datetime::TimeSystemError time("t.cpp", 3, oxa::result::InvalidArgument, u16string_t(u"clock"));
    try {
        time.Rethrow();
    } catch (const oxa::datetime::TimeSystemError&) {
        FAIL() << "rethrown as TimeSystemError";
    } catch (const oxa::SystemException& e) {
        // A catch by reference also accepts derived classes, so typeid is needed to prove the
        // exact class. Code and message must still have come across from the original.
        EXPECT_EQ(typeid(e), typeid(oxa::SystemException));
        EXPECT_EQ(e.code, oxa::result::InvalidArgument);
        EXPECT_EQ(Utf8(e.message), "clock");
    }
    // The cloned temporary is gone at the end of this statement, so the later checks read the
    // clone's own data. The caller owns the returned pointer.
    std::unique_ptr<oxa::Exception> clone(oxa::CheckFailedException("c.cpp", 4).Clone());
    EXPECT_EQ(typeid(*clone), typeid(oxa::CheckFailedException));
    EXPECT_EQ(clone->line, 4);
}

TEST(Exceptions, CopiedNestedChainIsIndependent) {
    auto outer = std::make_unique<oxa::RuntimeError>("o.cpp", 1);
    auto* inner = new oxa::CheckResultFailedException("i.cpp", 2, oxa::result::NotFound);
    // SetNested takes ownership of the raw pointer, which builds a chain of three here. The long
    // text forces a heap buffer, so a shallow copy would be caught once the original is destroyed.
    inner->SetNested(new oxa::RuntimeError("deep.cpp", 3, u16string_t(u"a message long enough to allocate")));
    outer->SetNested(inner);

    oxa::RuntimeError copy(*outer);
    outer.reset();  // the copy must not share anything with the original (ASan watches)
    ASSERT_NE(copy.nested(), nullptr);
    EXPECT_EQ(std::string(copy.nested()->file), "i.cpp");
    ASSERT_NE(copy.nested()->nested(), nullptr);
    EXPECT_EQ(Utf8(copy.nested()->nested()->message), "a message long enough to allocate");
}

// Pins the locale because tracing converts text to locale bytes, and the expected results rely on
// "C" having no form for characters such as U+00E9.
class CLocale : public testing::Test {
protected:
    void SetUp() override {
        // The returned string may be overwritten by the next setlocale call, so it is copied
        // before the locale changes.
        old_ = std::setlocale(LC_ALL, nullptr);
        ASSERT_TRUE(std::setlocale(LC_ALL, "C"));
    }
    void TearDown() override { std::setlocale(LC_ALL, old_.c_str()); }
    std::string old_;
};

// Returns what the tracer has gathered so far, not just the text of this call, so callers clear it
// between cases. If nothing is thrown, code keeps its old value.
std::vector<std::string> TraceThrown(RecordingTracer& tracer, const std::function<void()>& thrower,
                                     const char* prefix, oxa::result_t* code = nullptr) {
    try {
        thrower();
    } catch (...) {
        const oxa::result_t rc = oxa::TraceCurrentException(&tracer, 300, prefix);
        if (code) *code = rc;
    }
    return tracer.texts();
}

TEST_F(CLocale, TracingTheCurrentException) {
    RecordingTracer tracer;
    oxa::result_t code = 0;
    auto texts = TraceThrown(
        tracer,
        [] {
            oxa::CheckResultFailedException e("a.cpp", 10, oxa::result::NotFound);
            e.SetNested(new oxa::RuntimeError("b.cpp", 20, u16string_t(u"inner")));
            // Throws a copy, since the local dies during unwinding; the nested exception must be
            // copied with it to appear in the same traced line after the semicolon.
            throw e;
        },
        "Failed: ", &code);
    EXPECT_EQ(code, oxa::result::NotFound);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0],
              "Failed: CheckResultFailedException - 0x8000004c (Not found). At a.cpp(10) ;"
              "RuntimeError - inner. At b.cpp(20) ");
    EXPECT_EQ(tracer.lines()[0].level, 300);

    tracer.Clear();
    // One character that cannot be converted replaces the whole display text with a fixed notice,
    // instead of dropping just that character.
    texts = TraceThrown(tracer, [] { throw oxa::RuntimeError("c.cpp", 1, u16string_t(u"caf\x00E9")); }, nullptr);
    EXPECT_EQ(texts, std::vector<std::string>{"<Exception display text conversion error>"});

    tracer.Clear();
    texts = TraceThrown(tracer, [] { throw std::runtime_error("standard"); }, "P ");
    EXPECT_EQ(texts, std::vector<std::string>{"P standard"});

    tracer.Clear();
    // A thrown int has no text to show, so nothing is traced, yet the caller still receives a
    // code.
    texts = TraceThrown(tracer, [] { throw 42; }, "P ", &code);
    EXPECT_TRUE(texts.empty());
    EXPECT_EQ(code, oxa::result::UnknownException);
}

TEST_F(CLocale, TracingThroughALocator) {
    RecordingTracer tracer;
    vextest::oxa::TestServiceLocator locator;
    oxa::result_t code = 0;
    try {
        throw std::bad_alloc();
    } catch (...) {
        // No tracer has been provided yet: the mapping to a code must work even when there is
        // nowhere to write.
        code = oxa::TraceCurrentExceptionVia(&locator, "no tracer: ");
    }
    EXPECT_EQ(code, oxa::result::OutOfMemory);

    locator.Provide(oxa::ITracer::iid, &tracer);
    try {
        throw oxa::InvalidArgumentException("x.cpp", 5);
    } catch (...) {
        code = oxa::TraceCurrentExceptionVia(&locator, "via: ");
    }
    EXPECT_EQ(code, oxa::result::InvalidArgument);
    EXPECT_EQ(tracer.texts(),
              std::vector<std::string>{"via: InvalidArgumentException - 0x80000046 (Invalid argument). At x.cpp(5) "});
    // The tracer obtained through the locator was only borrowed for the call, so both counts
    // return to zero.
    EXPECT_EQ(tracer.references(), 0);
    EXPECT_EQ(locator.references(), 0);
}

TEST_F(CLocale, SystemExceptionFromAPlatformText) {
    EXPECT_EQ(oxa::SystemException("s.cpp", 1, oxa::result::AccessDenied, "Permission denied").message.str(),
              u"Permission denied");
    // Bytes above 0x7F cannot be decoded in the "C" locale, and a fixed text takes their place so
    // that building the exception does not itself fail.
    EXPECT_EQ(oxa::SystemException("s.cpp", 1, oxa::result::AccessDenied, "caf\xC3\xA9").message.str(),
              u"Unknown description");
}

TEST(Exceptions, StdStringToU16StringThrowsTheConverterCode) {
    EXPECT_EQ(oxa::ToU16String("x\xC3\xA9").str(), u"x\x00E9");
    // The first two bytes of a three-byte UTF-8 sequence: truncated input is rejected, not
    // shortened. The lone continuation byte 0x80 further down is refused in the same way.
    EXPECT_THROW(oxa::ToU16String("\xE2\x82"), oxa::CheckResultFailedException);
    EXPECT_EQ(oxa::StdStringToU16String("\xC3\xA9").str(), u"\x00E9");
    try {
        oxa::StdStringToU16String("\x80");
        FAIL();
    } catch (const oxa::CheckResultFailedException& e) {
        EXPECT_EQ(e.code, oxa::result::InvalidArgument);
    }
}

}  // namespace
