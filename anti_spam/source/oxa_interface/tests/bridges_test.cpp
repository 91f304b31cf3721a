/*
 * Drives the module's trace writer, its allocator callbacks and its path conversion directly, with
 * recording or throwing objects in the host's place. The trace sink is shared by the whole module,
 * so a test that looks at trace output installs its own tracer through a scope object and reads
 * back what arrived. The allocator test depends on the same sink, because a caught exception shows
 * up only as a null result and a traced line.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "OxaBridges.h"
#include "PathConversion.h"
#include "testing/oxa/host_object.h"
#include "testing/oxa/recording_tracer.h"

namespace {

using vextest::oxa::RecordingTracer;

// Installs the tracer as the module's log sink for one test.
struct SinkScope {
    // Declare it after the tracer: destruction runs in reverse, so the sink is cleared while the
    // tracer still exists.
    explicit SinkScope(oxa::ITracer* tracer) { SetOxaTraceSink(tracer); }
    ~SinkScope() { SetOxaTraceSink(nullptr); }
};

class ThrowingAllocator : public vextest::oxa::HostObject<oxa::IAllocator> {
public:
    void* Allocate(size_t) override { throw std::runtime_error("no room"); }
    void* Reallocate(void*, size_t) override { throw std::runtime_error("no room either"); }
    void Free(void*) override {}
};

TEST(OxaTraceWrite, MapsEngineLevelsToTracerLevels) {
    RecordingTracer tracer;
    SinkScope sink(&tracer);
    // Levels 1 to 7 have their own values; 0 and the out-of-range 9 both give 0.
    const struct {
        uint32_t engine;
        int32_t traced;
    } cases[] = {{0, 0}, {1, 200}, {2, 300}, {3, 500}, {4, 600}, {5, 700}, {6, 800}, {7, 900}, {9, 0}};
    for (const auto& c : cases) OxaTraceWrite(c.engine, "x", 1);
    const auto calls = tracer.open_calls();
    ASSERT_EQ(calls.size(), std::size(cases));
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].level, cases[i].traced) << cases[i].engine;
}

TEST(OxaTraceWrite, LengthCutsOrPadsTheText) {
    RecordingTracer tracer;
    SinkScope sink(&tracer);
    OxaTraceWrite(2, "abcdef", 3);
    OxaTraceWrite(2, "ab", 5);
    const auto texts = tracer.texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "abc");
    // The explicit length keeps the three padding nulls, which a plain literal would lose at the
    // first one.
    EXPECT_EQ(texts[1], std::string("ab\0\0\0", 5));
    EXPECT_EQ(tracer.open_calls()[1].size, 5u);
}

TEST(OxaTraceWrite, WithoutSinkOrWithRefusingTracerWritesNothing) {
    OxaTraceWrite(2, "lost", 4);
    RecordingTracer tracer(100);
    SinkScope sink(&tracer);
    OxaTraceWrite(2, "filtered", 8);
    EXPECT_TRUE(tracer.lines().empty());
    EXPECT_EQ(tracer.open_records(), 0u);
}

TEST(OxaAllocatorCallbacks, ThrowingAllocatorGivesNullAndOneLineEach) {
    RecordingTracer tracer;
    SinkScope sink(&tracer);
    ThrowingAllocator allocator;
    const VEXAllocator record = MakeOxaAllocatorRecord(&allocator);
    EXPECT_EQ(VEXMalloc(&record, 16), nullptr);
    EXPECT_EQ(VEXRealloc(&record, nullptr, 16), nullptr);
    const auto lines = tracer.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 300);
    EXPECT_EQ(lines[0].text, "Exception in (OXAMalloc), content (no room)");
    EXPECT_EQ(lines[1].text, "Exception in (OXARealloc), content (no room either)");
}

TEST(Utf16PathToUtf8, JoinsPairsAndRefusesLoneSurrogates) {
    std::string out = "kept";
    EXPECT_EQ(Utf16PathToUtf8(u"/tmp/\U0001F600.base", out), 0);
    EXPECT_EQ(out, "/tmp/\xF0\x9F\x98\x80.base");
    // A high surrogate at the end, one followed by an ordinary character, and a low one with
    // nothing before it.
    for (const char16_t* broken : {u"/tmp/\xD800", u"/tmp/\xD800x", u"\xDC00/tmp"}) {
        out = "kept";
        EXPECT_EQ(Utf16PathToUtf8(broken, out), oxa::result::InvalidArgument);
        EXPECT_EQ(out, "kept");
    }
}

}  // namespace
