/*
 * Checks how the message check context answers the rules at its edges: a local base that finds,
 * misses or fails, support that is absent, attributes taken from a small message, and log levels.
 * Each test sets up a Harness, builds the context from it and compares return values, attributes
 * or captured log lines.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "context_harness.h"
#include "testing/engine/log_capture.h"

namespace {

using msgtest::Harness;

// Search writes found even when code reports an error, so a test can tell which of the two the
// context obeys.
struct FakeLocalBase : VEXLocalBase {
    int Search(ContentInterpreter*, uint64_t* value) override {
        ++searches;
        *value = found;
        return code;
    }
    uint64_t found = UINT64_MAX;
    int code = 0;
    int searches = 0;
};

TEST(MsgContextHooks, LocalBaseAnswers) {
    FakeLocalBase base;
    Harness h;
    EXPECT_EQ(h.Build().CheckLocalBase(), 0.0);  // no base
    h.local_base = &base;
    VEXMsgCheckContext& c = h.Build();
    EXPECT_EQ(c.CheckLocalBase(), 0.0);  // nothing found
    // The context asks the base afresh on each call, so changes to the fake take effect without
    // another Build.
    base.found = 17;
    EXPECT_EQ(c.CheckLocalBase(), 17.0);
    // The value 17 is still in place, so the 0.0 below shows that an error code overrides a found
    // value.
    base.code = 7;
    vextest::LogCapture log(VEX_LOG_ERROR);
    EXPECT_EQ(c.CheckLocalBase(), 0.0);
    EXPECT_TRUE(log.Contains("Error while searching in local database. Error code:7"));
    // The first CheckLocalBase ran without a base, which leaves three calls that searched.
    EXPECT_EQ(base.searches, 3);
}

TEST(MsgContextHooks, WithoutImageSupportOrRealTimeSession) {
    Harness h;
    VEXMsgCheckContext& c = h.Build();
    EXPECT_EQ(c.CallIVH(), 13u);
    EXPECT_EQ(c.GetAttribute("png_count"), nullptr);
    vextest::LogCapture log(VEX_LOG_WARNING);
    EXPECT_EQ(c.InitTorvikRules(), 0u);
    EXPECT_TRUE(log.Contains("InitTorvikRules: can't get new lantrel base"));
    EXPECT_EQ(c.GetNewLantrelBase(), 16);
}

TEST(MsgContextHooks, FiltrationAttributes) {
    Harness h;
    h.Load("Subject: s\r\n\r\nsee http://a.example.test/ and http://b.example.test/\r\n");
    VEXMsgCheckContext& c = h.Build();
    ASSERT_EQ(c.SetCFAttributes(), 0);
    EXPECT_STREQ(c.GetAttribute("msg_urls"), "2");
    // Compares the register with the attribute as text, so the two must agree whatever the size
    // is.
    EXPECT_EQ(std::to_string(c.GetRegister(5)), c.GetAttribute("msg_body_txt_size"));
}

TEST(MsgContextHooks, LoggerWritesAtTheGivenLevel) {
    Harness h;
    VEXMsgCheckContext& c = h.Build();
    vextest::LogCapture log(VEX_LOG_NOTICE);
    // The %s has no argument: the text must be logged as it stands and not used as a format.
    c.Logger(VEX_LOG_NOTICE, "from the rules %s");
    c.Logger(VEX_LOG_DEBUG, "dropped");
    EXPECT_TRUE(log.Contains("from the rules %s"));
    EXPECT_FALSE(log.Contains("dropped"));
}

}  // namespace
