/*
 * Sends messages through the logging calls and checks what reaches the installed sink: text, level
 * and reported length. LogCapture sets the level threshold and collects lines in most tests; two
 * tests swap in a null or standard-error sink while it is alive. The cases follow a message along
 * its path: the level filter, the rewriting of the format, the fixed-size formatting buffer with
 * its replacement notice, and delivery to the sink.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DIdavo/vex_log.h"
#include "testing/engine/log_capture.h"

namespace {

using vextest::LogCapture;

// The level inside the notice is the one the message was logged with, here 7 for flood, even
// though the notice itself is delivered as a warning.
const char kNotice[] =
    "_vsntprintf cannot format message. Loglevel = 7. MaxBufSize = 4096. Message length = 4096. "
    "Message begins with: ";

TEST(Log, DeliversWholeMessagesUpTo4095Characters) {
    LogCapture capture(VEX_LOG_FLOOD);
    // The largest message that fits: 4095 characters and the terminator fill a buffer of 4096
    // bytes.
    std::string text(4095, 'a');
    vex_log_flood("%s", text.c_str());
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, VEX_LOG_FLOOD);
    EXPECT_EQ(lines[0].text, text);
    EXPECT_EQ(lines[0].length, 4095);
}

TEST(Log, ReplacesLongerMessagesWithANotice) {
    LogCapture capture(VEX_LOG_FLOOD);
    std::string text(4096, 'b');
    vex_log_flood("%s", text.c_str());
    // The same text at a more severe level keeps that level. Raising the severity of the first
    // call but not lowering it here is what the two messages together show.
    vex_log_crit("%s", text.c_str());
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);

    // Level 3 unless the message was more severe; the length is the buffer size, not the text's.
    EXPECT_EQ(lines[0].level, VEX_LOG_WARNING);
    EXPECT_EQ(lines[1].level, VEX_LOG_CRIT);
    for (const auto& line : lines) EXPECT_EQ(line.length, 4096);

    const std::string& notice = lines[0].text;
    ASSERT_EQ(notice.rfind(kNotice, 0), 0u) << notice.substr(0, 200);
    // The notice fills the buffer as well: after the fixed beginning it quotes as much of the
    // message as fits into 4095 characters.
    EXPECT_EQ(notice.size(), 4095u);
    // sizeof counts the terminator of the array, so one is taken off to get the length of the
    // fixed beginning.
    EXPECT_EQ(notice.substr(sizeof kNotice - 1), std::string(4095 - (sizeof kNotice - 1), 'b'));
    EXPECT_NE(lines[1].text.find("Loglevel = 1."), std::string::npos);
}

TEST(Log, ReadsNarrowTextFormatsAsPlainText) {
    LogCapture capture(VEX_LOG_FLOOD);
    const std::string tail(600, 't');
    // "%hs" has to act like "%s" with its flags, width and precision kept: "%-4hs" pads "bb" to
    // four columns and "%5.2hs" cuts "ccc" to two letters and pads on the left. "%%hs" is an
    // escaped percent sign followed by plain letters and must not be rewritten, and "%hd" keeps
    // its meaning as a short integer.
    vex_log_flood("%hs|%-4hs|%%hs|%hd|%5.2hs|%s", "a", "bb", static_cast<short>(7), "ccc", "d");
    vex_log_flood(("%hs " + tail).c_str(), "long");  // longer than the rewriting buffer
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "a|bb  |%hs|7|   cc|d");
    EXPECT_EQ(lines[1].text, "long " + tail);
}

TEST(Log, FiltersByLevelBeforeFormatting) {
    LogCapture capture(VEX_LOG_WARNING);
    // A filtered call must not touch its arguments: this pointer would crash vsnprintf.
    vex_log_info("%s", reinterpret_cast<const char*>(1));
    vex_log_debug("%hs %d %d", reinterpret_cast<const char*>(1), 1, 2);
    vex_log(VEX_LOG_NOTICE, "%s", reinterpret_cast<const char*>(1));
    vex_log_warning("w %hs", "narrow");
    // Quiet passes a threshold of warning, so it counts as at least that severe, and it keeps its
    // own level on delivery.
    vex_log(VEX_LOG_QUIET, "q");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "w narrow");
    EXPECT_EQ(lines[0].level, VEX_LOG_WARNING);
    EXPECT_EQ(lines[1].level, VEX_LOG_QUIET);
}

TEST(Log, LinesFromManyThreadsArriveWhole) {
    LogCapture capture(VEX_LOG_DEBUG);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            // One-digit thread numbers and "%03d" give each line the same length, so a line mixed
            // from two threads or cut short fails the size checks. Eight threads with 100 lines
            // each make the 800 expected.
            for (int i = 0; i < 100; ++i) vex_log_debug("thread %d line %03d %hs", t, i, "end");
        });
    for (auto& thread : threads) thread.join();
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 800u);
    for (const auto& line : lines) {
        ASSERT_EQ(line.length, static_cast<int>(line.text.size()));
        ASSERT_EQ(line.text.size(), std::string("thread 0 line 000 end").size()) << line.text;
    }
}

TEST(Log, NullSinkDiscardsEverything) {
    LogCapture capture(VEX_LOG_FLOOD);
    vex_set_log_callback(nullptr);
    vex_log_error("x %d", 5);
    // A message too long for the buffer takes the path that builds a notice, and that path must
    // cope with a missing sink too.
    vex_log_error("%s", std::string(5000, 'c').c_str());
    // The capturing sink is put back before the capture is read and destroyed, so that it ends in
    // the state in which it began.
    vex_set_log_callback(LogCapture::Sink);
    EXPECT_TRUE(capture.lines().empty());
}

TEST(Log, StandardErrorSinkWritesPrefixTextAndLineFeed) {
    LogCapture capture(VEX_LOG_WARNING);
    vex_set_log_callback(vex_log_write_stderr);
    testing::internal::CaptureStderr();
    vex_log_error("x %d", 5);
    vex_log_info("not shown");
    vex_log_write_stderr(9, "t", 123);
    vex_log_write_stderr(VEX_LOG_FLOOD, "f", 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[error] x 5\n[log???] t\n[flood] f\n");
}

TEST(Log, IndicationLinesNameThePlace) {
    LogCapture capture(VEX_LOG_ERROR);
    // Holds the number of the line directly below. The first macro must stay on that line and the
    // second on the one after it, because the expected texts are built from this value and this
    // value plus one; nothing may be inserted between them.
    int line = __LINE__ + 1;
    VEX_LOG_ERROR_INDICATION("anti_spam/source/lib/fstorage/fstorage");
    VEX_LOG_FALSE_CONDITION("lib/DIdavo/include/DIdavo/EString", "ret == FSTORAGE_OK");
    auto texts = capture.texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "VEX_ERROR_INDICATION at anti_spam/source/lib/fstorage/fstorage:" + std::to_string(line));
    EXPECT_EQ(texts[1], "VEX_FALSE_CONDITION_INDICATION at lib/DIdavo/include/DIdavo/EString:" +
                            std::to_string(line + 1) + ", condition: ret == FSTORAGE_OK");
}

}  // namespace
