/*
 * Checks how engine codes and exceptions become method results, how UTF-16 becomes UTF-8, and how
 * a proxy expands environment variables through a host service. The boundary functions report to a
 * process-wide tracer, which the fixture installs and removes around each test, while the proxy is
 * handed its tracer together with a service reference. Failures are judged by both the returned
 * value and the recorded lines, so a change to either the codes or the wording shows up here.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <stdexcept>
#include <string>

#include "EnvironmentProxy.h"
#include "MethodResult.h"
#include "Utf16Conversion.h"
#include "testing/oxa/fake_environment.h"
#include "testing/oxa/recording_tracer.h"

namespace {

using namespace vex_engine;

// The process tracer for one test.
class TracedTest : public testing::Test {
protected:
    void SetUp() override { SetProcessTracer(&tracer_); }
    // tracer_ is destroyed with the fixture, so the process must not keep pointing at it.
    void TearDown() override { SetProcessTracer(nullptr); }

    vextest::oxa::RecordingTracer tracer_;
};

using Results = TracedTest;

TEST_F(Results, EngineCodesAndExceptionsAtTheBoundaries) {
    // The engine code sits in the low bits and a failure adds the top bit: 0 gives 0x20000000, 2
    // gives 0xA0000002.
    EXPECT_EQ(EngineResult(0), 0x20000000u);
    EXPECT_EQ(EngineResult(2), 0xA0000002u);
    EXPECT_EQ(CatchAllBoundary("GetUrls", []() -> method_result_t { throw VEXErrorException(7); }),
              0xA0000007u);
    EXPECT_EQ(CatchAllBoundary("GetUrls", []() -> method_result_t { throw std::out_of_range("x"); }),
              0x8000005Eu);
    EXPECT_EQ(Boundary("LoadDataBaseEx", []() -> method_result_t { throw std::bad_alloc(); }), 0xA0000003u);
    // An exception with no code of its own takes the fallback passed as the last argument.
    EXPECT_EQ(Boundary(
                  "Check", []() -> method_result_t { throw std::runtime_error("x"); }, kUnspecified),
              0xA00000FFu);
    const auto lines = tracer_.lines();
    // One line for each of the four throwing calls; EngineResult traces nothing. CatchAllBoundary
    // writes the resulting code, Boundary the exception's text.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text.c_str(), std::string("Exception in (GetUrls), oxa error code: 0xA0000007"));
    EXPECT_EQ(lines[1].text.c_str(), std::string("Exception in (GetUrls), oxa error code: 0x8000005E"));
    EXPECT_EQ(lines[2].text.c_str(), std::string("Exception in (LoadDataBaseEx), content (std::bad_alloc)"));
    for (const auto& line : lines)
        EXPECT_EQ(line.level, 300);
}

TEST_F(Results, ALongTextIsCutToTheLineBuffer) {
    const std::string what(2000, 'w');
    Boundary("GetDNSBL", [&]() -> method_result_t { throw std::runtime_error(what); });
    const auto lines = tracer_.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string text = lines[0].text.c_str();
    // The 2000 characters of the exception are cut so that the whole line, prefix included, is 999
    // long.
    EXPECT_EQ(text.size(), 999u);
    EXPECT_EQ(text.rfind("Exception in (GetDNSBL), content (www", 0), 0u);
}

TEST(Utf16ToUtf8, JoinsPairsAndRefusesBrokenOnes) {
    // The failing cases are a lone high surrogate, a lone low one and a pair in the wrong order.
    // The bytes of the mixed case are split before the final b, since b is a hex digit and would
    // be read into the escape before it.
    struct Case {
        std::u16string text;
        oxa::result_t result;
        std::string bytes;
    } cases[] = {
        {u"\u00e9", 0, "\xC3\xA9"},
        {u"\u20ac", 0, "\xE2\x82\xAC"},
        {u"\U0001F600", 0, "\xF0\x9F\x98\x80"},
        {u"a\U0001F600b", 0,
         "a\xF0\x9F\x98\x80"
         "b"},
        {u"", 0, ""},
        {std::u16string(1, char16_t(0xD800)), oxa::result::InvalidArgument, "kept"},
        {std::u16string(1, char16_t(0xDC00)) + u"x", oxa::result::InvalidArgument, "kept"},
        {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, oxa::result::InvalidArgument, "kept"},
    };
    // Both functions get each text. The first appends to what is there, the second replaces it,
    // and on a broken pair both leave the target as it was.
    for (const Case& c : cases) {
        oxa::string_t framework("kept");
        EXPECT_EQ(AppendUtf16AsUtf8(c.text.data(), c.text.data() + c.text.size(), framework), c.result);
        std::string plain = "kept";
        EXPECT_EQ(ConvertUtf16ToUtf8(c.text.c_str(), plain), c.result);
        EXPECT_EQ(plain, c.result == 0 ? c.bytes : "kept");
        EXPECT_EQ(framework.str(), c.result == 0 ? "kept" + c.bytes : "kept");
    }
    // A null text counts as empty: the call succeeds and clears the old content.
    std::string none = "x";
    EXPECT_EQ(ConvertUtf16ToUtf8(static_cast<const char16_t*>(nullptr), none), 0);
    EXPECT_EQ(none, "");
}

class Proxy : public testing::Test {
protected:
    // The name is copied into previous_ before the second call, because setlocale may overwrite
    // the string it returned.
    void SetUp() override { previous_ = setlocale(LC_ALL, nullptr), setlocale(LC_ALL, "C.utf8"); }
    void TearDown() override { setlocale(LC_ALL, previous_.c_str()); }

    // As a session asks its locator for the service: one reference, which the proxy takes over.
    IHostEnvironment* Service() {
        void* service = nullptr;
        EXPECT_EQ(service_.QueryInterface(IHostEnvironment::iid, &service), 0);
        // On a fresh service_ the query adds a reference and this drops the initial one, so the
        // proxy's own release brings the count to zero.
        service_.Release();
        return static_cast<IHostEnvironment*>(service);
    }

    std::string previous_;
    vextest::oxa::FakeEnvironment service_;
    vextest::oxa::RecordingTracer tracer_;
};

TEST_F(Proxy, ExpandsThroughTheServiceInUtf16) {
    {
        EnvironmentProxy proxy(Service(), &tracer_);
        const char* first = proxy.GetEnvironmentVar("%DataFolder%/x");
        ASSERT_NE(first, nullptr);
        EXPECT_STREQ(first, "/data/x");
        EXPECT_STREQ(proxy.GetEnvironmentVar("ab"), "ab");
        // The same address comes back, so a result holds only until the next call: first now reads
        // "cd".
        EXPECT_EQ(proxy.GetEnvironmentVar("cd"), first);
        const char* smile = proxy.GetEnvironmentVar("\xF0\x9F\x98\x80");
        EXPECT_EQ(service_.last_text(), (std::u16string{char16_t(0xD83D), char16_t(0xDE00)}));
        EXPECT_STREQ(smile, "\xF0\x9F\x98\x80");
        // Empty text gives an empty string, which keeps it apart from the null of a failure.
        const char* empty = proxy.GetEnvironmentVar("");
        ASSERT_NE(empty, nullptr);
        EXPECT_STREQ(empty, "");
        EXPECT_TRUE(tracer_.lines().empty());
    }
    // Read after the inner block, once the proxy is destroyed and has given up its reference.
    EXPECT_EQ(service_.references(), 0);
}

TEST_F(Proxy, FailuresGiveNullAndOneLine) {
    EnvironmentProxy proxy(Service(), &tracer_);
    // A success comes first, so the nulls below show that a failure does not hand out the earlier
    // text.
    EXPECT_STREQ(proxy.GetEnvironmentVar("kept"), "kept");
    EXPECT_EQ(proxy.GetEnvironmentVar("\xFF\xFE"), nullptr);
    service_.Fail(oxa::result::NotFound);
    EXPECT_EQ(proxy.GetEnvironmentVar("%DataFolder%"), nullptr);
    service_.Fail(0);
    // The service succeeds here, but its lone surrogate cannot be converted back, which logs the
    // same line as unreadable input.
    service_.Answer(std::u16string(1, char16_t(0xD800)));
    EXPECT_EQ(proxy.GetEnvironmentVar("x"), nullptr);
    EXPECT_EQ(tracer_.texts(),
              (std::vector<std::string>{"GetEnvironmentVar error during string conversion",
                                        "GetEnvironmentVar error during ExpandEnvironmentVars",
                                        "GetEnvironmentVar error during string conversion"}));
    for (const auto& line : tracer_.lines())
        EXPECT_EQ(line.level, 300);

    tracer_.Clear();
    // Failure lines have level 300, so a threshold of 200 keeps them out. The result is null all
    // the same, as it is with no tracer.
    tracer_.set_threshold(200);
    EXPECT_EQ(proxy.GetEnvironmentVar("\xFF\xFE"), nullptr);
    EnvironmentProxy untraced(Service(), nullptr);
    EXPECT_EQ(untraced.GetEnvironmentVar("\xFF\xFE"), nullptr);
    EXPECT_TRUE(tracer_.lines().empty());
}

}  // namespace
