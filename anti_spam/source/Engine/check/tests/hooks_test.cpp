/*
 * Covers the context's links to its surroundings: the local base, image statistics, content
 * filtering attributes, the log and the real-time rules. Each collaborator is a controllable
 * object: FakeLocalBase returns a preset value and code, ImageContext accepts hand-made image
 * records, and TestProxy supplies a base and counts requests. They are attached to the Harness
 * before Build, apart from the image records, which are added to the finished context. Return
 * codes are checked together with log text, since some problems are only logged and do not fail
 * the call.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "LantrelSessionContext.h"
#include "context_harness.h"
#include "media_fixture.h"
#include "testing/bases/base_builder.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"
#include "testing/engine/log_capture.h"

namespace {

using msgtest::Harness;

struct FakeLocalBase : VEXLocalBase {
    int Search(ContentInterpreter*, uint64_t* value) override {
        ++searches;
        *value = found;
        return code;
    }
    // The largest value stands for nothing found; CheckLocalBase turns it into 0.0.
    uint64_t found = UINT64_MAX;
    int code = 0;
    int searches = 0;
};

TEST(MsgContextHooks, LocalBaseAnswers) {
    FakeLocalBase base;
    Harness h;
    EXPECT_EQ(h.Build().CheckLocalBase(), 0.0);  // no base
    h.local_base = &base;
    // Built anew because the first context was made while the harness had no local base.
    VEXMsgCheckContext& c = h.Build();
    EXPECT_EQ(c.CheckLocalBase(), 0.0);  // nothing found
    base.found = 17;
    EXPECT_EQ(c.CheckLocalBase(), 17.0);
    base.code = 7;
    vextest::LogCapture log(VEX_LOG_ERROR);
    // The base still offers 17, but a non-zero code takes precedence: the value is dropped and the
    // code is logged.
    EXPECT_EQ(c.CheckLocalBase(), 0.0);
    EXPECT_TRUE(log.Contains("Error while searching in local database. Error code:7"));
    // The call without a base never got here, and the other three searched once each, so answers
    // are not cached between calls.
    EXPECT_EQ(base.searches, 3);
}

TEST(MsgContextHooks, WithoutImageSupportOrRealTimeSession) {
    Harness h;
    VEXMsgCheckContext& c = h.Build();
    EXPECT_EQ(c.CallIVH(), 13u);
    EXPECT_EQ(c.GetAttribute("png_count"), nullptr);
    vextest::LogCapture log(VEX_LOG_WARNING);
    // With no session the missing base is only a warning and the call still returns 0, while
    // GetNewLantrelBase reports the problem as 16.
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
    // The register and the attribute must carry the same number; they are compared with each
    // other, so the test does not depend on how the body size is counted.
    EXPECT_EQ(std::to_string(c.GetRegister(5)), c.GetAttribute("msg_body_txt_size"));
}

TEST(MsgContextHooks, LoggerWritesAtTheGivenLevel) {
    Harness h;
    VEXMsgCheckContext& c = h.Build();
    vextest::LogCapture log(VEX_LOG_NOTICE);
    // The text contains a format specifier but no argument comes with it. It has to appear in the
    // log unchanged, so Logger must not use it as a format string.
    c.Logger(VEX_LOG_NOTICE, "from the rules %s");
    c.Logger(VEX_LOG_DEBUG, "dropped");
    EXPECT_TRUE(log.Contains("from the rules %s"));
    EXPECT_FALSE(log.Contains("dropped"));
}

}  // namespace

namespace {

// Gives the test the image records the image pass would leave.
class ImageContext : public VEXMsgCheckContext {
public:
    using VEXMsgCheckContext::VEXMsgCheckContext;
    // The config and the image data are locals of the test, so the pointers to them are dropped
    // before the base class destructor runs.
    ~ImageContext() override {
        config_ = nullptr;
        records_.Resize(0);
    }
    void UseConfig(IVHConfig* config) { config_ = config; }
    void AddImage(IVHData* data) {
        IVHImageRecord record{};
        record.data = data;
        ASSERT_EQ(records_.Append(&record, 1), 0);
    }
};

// Every image gets the same frame counts, and its best frame is half its width and height, so
// totals and the chosen best frame can be worked out from the arguments.
IVHData Image(uint32_t format, uint32_t width, uint32_t height, uint32_t lines, uint32_t words, uint32_t symbols,
              uint32_t percent) {
    IVHData d{};
    d.image_type = format;
    d.image_width = width;
    d.image_height = height;
    d.frame_count = 2;
    d.processed_frames_count = 1;
    d.text_frame_count = 1;
    d.all_frames_lines_count = d.best_frame_lines_count = lines;
    d.all_frames_words_count = d.best_frame_words_count = words;
    d.all_frames_symbols_count = d.best_frame_symbols_count = symbols;
    d.best_frame_text_percentage = percent;
    d.best_frame_width = width / 2;
    d.best_frame_height = height / 2;
    return d;
}

TEST(MsgContextHooks, ImageStatistics) {
    Harness h;
    ImageContext& c = h.BuildAs<ImageContext>();
    IVHConfig config{};
    c.UseConfig(&config);
    IVHData png = Image(2, 200, 50, 3, 10, 40, 20);
    IVHData jpg = Image(1, 300, 60, 3, 10, 40, 30);  // the same lines, words and symbols, more text
    IVHData wide = Image(3, 300, 70, 3, 10, 40, 30);  // as wide, and a tie of best frames
    c.AddImage(&png);
    c.AddImage(&jpg);
    c.AddImage(&wide);
    ASSERT_EQ(c.SetIVHAttributes(), 0);
    EXPECT_STREQ(c.GetAttribute("png_count"), "0");  // signatures not made yet
    EXPECT_STREQ(c.GetAttribute("most_wide_img_width"), "0");

    // With the mode at 0 the call succeeded but left the statistics at zero; the same records
    // count once the mode is 1.
    config.statistics_mode = 1;
    ASSERT_EQ(c.SetIVHAttributes(), 0);
    // Counts add up over the three images: 3 x 2 frames = 6, 3 x 1 processed = 3 and 3 x 3 lines =
    // 9. Other values come from a single winner, and a tie keeps the earlier image. The second and
    // third images are both 300 wide, so the height stays 60, not 70; both have 30 percent text
    // against 20, so the best frame height is 60 / 2 = 30, not 35.
    const std::pair<const char*, const char*> expected[] = {
        {"png_count", "1"},          {"jpg_count", "1"},
        {"gif_count", "1"},          {"most_wide_img_width", "300"},
        {"most_wide_img_height", "60"}, {"frame_count", "6"},
        {"processed_frames_count", "3"}, {"all_frames_lines_count", "9"},
        {"best_frame_text_percentage", "30"}, {"best_frame_height", "30"},
        {"corrupted_image_count", "0"},
    };
    for (const auto& [name, value] : expected) EXPECT_STREQ(c.GetAttribute(name), value) << name;
    EXPECT_EQ(c.GetImageStatistics()[0], 1u);  // jpg_count comes first
}

}  // namespace

namespace {

TEST(MsgContextHooks, FailingRealTimeRulesGiveTheLuaCode) {
    mediatest::MediaContext media;
    mediatest::DatagramSink sink;
    mediatest::TestProxy proxy(sink.port());
    LantrelSessionContext session(media.context(), media.alloc(), &proxy);
    const std::string chunk = vextest::ReadFile(vextest::FixturePath("positive_lantrel.lua"));
    mediatest::MemoryBase base(media.alloc(), vextest::BaseBuilder().Section(kSectionDaroDChunk, chunk).Image());
    proxy.positive = {base.get(), 3};
    msgtest::Session rules("bare_rules.lua");
    Harness h;
    h.lua = rules.L();
    h.lantrel = &session;
    h.settings.use_lantrel = 1;
    VEXMsgCheckContext& c = h.Build();
    vextest::LogCapture log(VEX_LOG_ERROR);
    EXPECT_EQ(c.InitTorvikRules(), 29u);
    EXPECT_TRUE(log.Contains("InitTorvikRules can't init positive torvik rules,err = 29"));
    // Fetching the base succeeded, so the 29 above comes from starting the rules in it, not from
    // getting it.
    EXPECT_EQ(c.GetNewLantrelBase(), 0);
    h.context.reset();
}

// Without real-time bases every refresh fails; the rules' many term-category tests still ask for
// one refresh a check, not one each.
TEST(MsgContextHooks, RealTimeBasesAreAskedForOnceACheck) {
    mediatest::MediaContext media;
    mediatest::DatagramSink sink;
    mediatest::TestProxy proxy(sink.port());
    LantrelSessionContext session(media.context(), media.alloc(), &proxy);
    Harness h;
    h.lantrel = &session;
    h.settings.use_lantrel = 1;
    VEXMsgCheckContext& c = h.Build();
    // The exact code is left open. What matters is that it is not 0 and that the same code comes
    // back at the end.
    const int first = c.GetNewLantrelBase();
    EXPECT_NE(first, 0);
    bool flag = false;
    for (int i = 0; i < 3; ++i) c.CheckTermsByCategory("Spam", &flag);
    EXPECT_EQ(c.InitTorvikRules(), 0u);
    EXPECT_EQ(c.GetNewLantrelBase(), first);
    // Six calls could have asked for a refresh: two direct ones, three category tests and the
    // rules' start. One request shows that a failed result is remembered too.
    EXPECT_EQ(proxy.asks, 1);
    // Releases the context while the session and proxy still exist; c refers to it and must not be
    // used after this line.
    h.context.reset();
}

}  // namespace
