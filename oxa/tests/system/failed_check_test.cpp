#include "oxa/system/failed_check.h"

#include <gtest/gtest.h>

#include "testing/oxa/recording_tracer.h"

namespace {

using vextest::oxa::RecordingTracer;

TEST(FormatFailedCheckTest, WritesOneLine) {
    RecordingTracer tracer;
    oxa::FormatFailedCheck(&tracer, 300, "x.cpp", 12, "rc", "Succeeded", 0x80000046);
    oxa::FormatFailedCheck(&tracer, 500, "y.cpp", 7, "p != nullptr", "true", false);
    oxa::FormatFailedCheck(&tracer, 700, "z.cpp", 1, "Run()", "Failed", oxa::result::False);
    const std::vector<std::string> expected = {
        "x.cpp:12(rc),(Succeeded) failed: result = 0x80000046",
        "y.cpp:7(p != nullptr),(true) failed: result = 0",
        "z.cpp:1(Run()),(Failed) failed: result = 0x00000001",
    };
    EXPECT_EQ(tracer.texts(), expected);
    ASSERT_EQ(tracer.lines().size(), 3u);
    EXPECT_EQ(tracer.lines()[0].level, 300);
    EXPECT_EQ(tracer.open_records(), 0u);
    EXPECT_EQ(tracer.references(), 0);
}

TEST(FormatFailedCheckTest, WritesNothingWhenFilteredOrWithoutTracer) {
    RecordingTracer tracer(300);
    oxa::FormatFailedCheck(&tracer, 500, "x.cpp", 12, "rc", "Succeeded", true);
    EXPECT_TRUE(tracer.texts().empty());
    oxa::FormatFailedCheck(nullptr, 300, "x.cpp", 12, "rc", "Succeeded", true);
}

}  // namespace
