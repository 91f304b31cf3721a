/*
 * Drives a helper through streams and compares the exact text it writes: verdict replies, log
 * lines, the read loop, subscriptions and request ids. A test either calls one function directly
 * or feeds request lines and lets run() read to QUIT or the end of the input. TestFilter passes
 * each FILE on to a function the test sets, so the verdict can come at once, twice, from another
 * thread, or give way to an exception. The last test swaps the string output for a buffered file
 * and many writing threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "brthelper/BRTFilter.h"
#include "testing/temp_dir.h"

namespace {

using brthelper::BRTFilter;
using brthelper::BRTHelper;
using brthelper::FilterResult;
using brthelper::Logger;

// The version is 5 whatever was asked, so "INTF 3" answered with "INTF 5" shows that the reply
// comes from the override and is no echo.
class TestFilter : public BRTFilter {
public:
    TestFilter(std::istream& input, std::ostream& output) : BRTFilter(input, output) {}

    int interfaceVersion(int) override { return 5; }
    void onQuit() override { ++quits; }
    void file(std::string_view path, Callback callback) override {
        // With no function set, the callback is dropped without a verdict.
        if (onFile) {
            onFile(path, callback);
        }
    }

    // Takes the callback by reference, so a test can move it out and answer later.
    std::function<void(std::string_view, Callback&)> onFile;
    int quits = 0;
};

// Runs the read loop over the given input and returns what the helper wrote.
struct Session {
    explicit Session(std::string text, int level = Logger::info) : input(std::move(text)), filter(input, output) {
        filter.setLevel(level);
    }
    // Returns the output of all runs so far, not just of this one.
    std::string run() {
        filter.run();
        return output.str();
    }

    // Both streams stand before the filter, which keeps references to them: they are built first
    // and destroyed last.
    std::istringstream input;
    std::ostringstream output;
    TestFilter filter;
};

// Counts how often it is really formatted, which shows that dropped messages cost no formatting.
struct Counted {
    int* formatted;
};
std::ostream& operator<<(std::ostream& out, const Counted& counted) {
    ++*counted.formatted;
    return out << "counted";
}

TEST(BRTFilterReplies, EachVerdictHasItsLine) {
    using HeaderAction = BRTFilter::HeaderAction;
    // The first case puts a backslash before the quote and leaves the existing backslash alone. An
    // Ok without actions leaves two blanks before "OK". A blank message gives the bare word, while
    // " x" keeps its own blank after the separating one.
    const struct {
        FilterResult result;
        std::string line;
    } cases[] = {
        {BRTFilter::Ok{{{HeaderAction::addHeader, "a\"b\\c"}}}, "5 ADDHEADER \"a\\\"b\\c\" OK\n"},
        {BRTFilter::Ok{{{HeaderAction::addHeader, ""}}}, "5 ADDHEADER \"\" OK\n"},
        {BRTFilter::Ok{{{HeaderAction::mirrorTo, "m\r\nx"}}}, "5 MIRRORTO \"m  x\" OK\n"},
        {BRTFilter::Ok{{{HeaderAction::addRoute, "r"}}}, "5 ADDROUTE \"r\" OK\n"},
        {BRTFilter::Ok{}, "5  OK\n"},
        {BRTFilter::Error{"  "}, "5 ERROR\n"},
        {BRTFilter::Error{" x"}, "5 ERROR  x\n"},
        {BRTFilter::Error{"a\nb"}, "5 ERROR a b\n"},
        {BRTFilter::Discard{}, "5 DISCARD\n"},
        {BRTFilter::Rejected{"go away"}, "5 REJECTED go away\n"},
        {BRTFilter::Rejected{"\t"}, "5 REJECTED\n"},
        {BRTFilter::Failure{}, "5 FAILURE\n"},
    };
    for (const auto& c : cases) {
        std::istringstream input;
        std::ostringstream output;
        TestFilter filter(input, output);
        brthelper::WriteVerdict(BRTHelper::Command(&filter, "5", "FILE", "/q/1"), c.result);
        EXPECT_EQ(output.str(), c.line);
    }
}

TEST(BRTFilterReplies, ActionsOfOneOkShareTheLine) {
    using HeaderAction = BRTFilter::HeaderAction;
    std::istringstream input;
    std::ostringstream output;
    TestFilter filter(input, output);
    brthelper::WriteVerdict(BRTHelper::Command(&filter, "7", "FILE", "p"),
                            BRTFilter::Ok{{{HeaderAction::addHeader, "X: 1"}, {HeaderAction::addRoute, "r"}}});
    const std::string line = output.str();
    // The actions sit in an unordered map, so either order is right.
    EXPECT_TRUE(line == "7 ADDHEADER \"X: 1\" ADDROUTE \"r\" OK\n" || line == "7 ADDROUTE \"r\" ADDHEADER \"X: 1\" OK\n")
        << line;
}

TEST(BRTHelperLog, LinesHaveTheLevelPrefixAndFormattedText) {
    int formatted = 0;
    const Counted counted{&formatted};
    // Level 7 lies outside the enum and gets the bare "* ". A second "{}" without an argument
    // writes nothing, a surplus argument is ignored, true prints as 1, and a path inserts itself
    // quoted and escaped. CR and LF become one blank each, hence the two blanks in "one  line".
    const struct {
        int level;
        std::function<void(Logger&)> log;
        std::string output;
    } cases[] = {
        {Logger::trace, [](Logger& l) { l.log(7, "odd"); }, "* odd\n"},
        {Logger::trace, [](Logger& l) { l.log(Logger::trace, "t"); }, "* TRACE: t\n"},
        {Logger::trace, [](Logger& l) { l.log(Logger::debug, "d {}", 1); }, "* DEBUG: d 1\n"},
        {Logger::info, [](Logger& l) { l.log(Logger::debug, "d"); }, ""},
        {Logger::info, [](Logger& l) { l.log(Logger::info, "{{x}}"); }, "* INFO: {x}\n"},
        {Logger::info, [](Logger& l) { l.log(Logger::info, "a{}b{}c", 1); }, "* INFO: a1bc\n"},
        {Logger::info, [](Logger& l) { l.log(Logger::info, "{} {", "x", "surplus"); }, "* INFO: x {\n"},
        {Logger::info, [](Logger& l) { l.log(Logger::info, "}{}", true); }, "* INFO: }1\n"},
        {Logger::info, [](Logger& l) { l.log(Logger::info, "{}", std::filesystem::path("a\"b")); },
         "* INFO: \"a\\\"b\"\n"},
        {Logger::info, [](Logger& l) { l.log(Logger::warning, "one\r\nline {}", "a\nb"); },
         "* WARNING: one  line a b\n"},
        {Logger::error, [&](Logger& l) { l.log(Logger::info, "{}", counted); }, ""},
        {Logger::error, [&](Logger& l) { l.log(Logger::warning, "{}", counted); }, ""},
        {Logger::error, [&](Logger& l) { l.log(Logger::error, "{}", counted, counted); }, "* ERROR: counted\n"},
        {Logger::error, [&](Logger& l) { l.log(Logger::fatal, "f"); }, "* FATAL: f\n"},
    };
    for (const auto& c : cases) {
        std::istringstream input;
        std::ostringstream output;
        TestFilter filter(input, output);
        filter.setLevel(c.level);
        c.log(filter);
        EXPECT_EQ(output.str(), c.output);
    }
    // Only the message that was written formatted its argument, and its surplus one was not.
    EXPECT_EQ(formatted, 1);
}

TEST(BRTHelperLoop, TraceLevelLogsEachLineAndCommand) {
    // The blank after "reply" stays in the received line but is trimmed from the arguments. Nobody
    // waits for H7, so the warning follows.
    Session session("12 INTF 3\nH7 some reply \n", Logger::trace);
    EXPECT_EQ(session.run(),
              "* TRACE: Received line: '12 INTF 3'\n"
              "* TRACE: Command received: id='12', name='INTF', args='3'\n"
              "12 INTF 5\n"
              "* TRACE: Received line: 'H7 some reply '\n"
              "* TRACE: Reply received: id='H7', args='some reply'\n"
              "* WARNING: No callback found for response id='H7'\n");
}

TEST(BRTHelperLoop, QuitEndsTheLoopBeforeTheNextLine) {
    // The blanks before the id and the word after QUIT change nothing. Request 15 stays unread in
    // the stream.
    Session session("  14 QUIT now\n15 INTF 1\n");
    EXPECT_EQ(session.run(), "14 OK\n");
    EXPECT_EQ(session.filter.quits, 1);
    // The loop can run again and reads on from where it stopped.
    session.filter.run();
    EXPECT_EQ(session.output.str(), "14 OK\n15 INTF 5\n");
    // This run ended with the input and not with QUIT, and onQuit was called all the same.
    EXPECT_EQ(session.filter.quits, 2);
}

TEST(BRTHelperLoop, SubscribedHandlersRunInOrderThenOneOk) {
    std::istringstream input("1 SCAN a b\n2 SCAN\n3 SCAN\n4 scan\n");
    std::ostringstream output;
    TestFilter filter(input, output);
    std::vector<std::string> calls;
    auto first = filter.subscribe("SCAN", [&](BRTHelper::Command& c) { calls.push_back("first " + c.id()); });
    // Declared before it is assigned, because its own handler refers to it.
    BRTHelper::Subscription second;
    second = filter.subscribe("SCAN", [&](BRTHelper::Command& c) {
        calls.push_back("second " + c.id() + " " + c.arguments().value_or("-"));
        if (c.id() == "1") {
            // Runs during request 1, after the first handler was already called, so the removal
            // shows from request 2 on.
            first.reset();
        } else {
            second.reset();  // a handler may unsubscribe itself
        }
    });
    filter.run();
    // In request 2 the second handler removes itself and the request still gets its OK. The word
    // then has no handlers left, so request 3 is unknown.
    EXPECT_EQ(calls, (std::vector<std::string>{"first 1", "second 1 a b", "second 2 -"}));
    EXPECT_EQ(output.str(),
              "1 OK\n2 OK\n"
              "* ERROR: Unknown command: 'SCAN'\n3 ERROR unknown command\n"
              "* ERROR: Unknown command: 'scan'\n4 ERROR unknown command\n");
}

TEST(BRTHelperLoop, MovedSubscriptionStaysUntilItsLastHolderGoes) {
    std::istringstream input("1 PING\n");
    std::ostringstream output;
    TestFilter filter(input, output);
    int calls = 0;
    BRTHelper::Subscription kept;
    {
        auto made = filter.subscribe("PING", [&](BRTHelper::Command&) { ++calls; });
        // The inner handle is empty after the move, so leaving the block does not unsubscribe.
        kept = std::move(made);
    }
    filter.run();
    // Assigning an empty handle drops the subscription, as the old one is reset first.
    kept = BRTHelper::Subscription();
    EXPECT_EQ(calls, 1);
    // The first subscription of a helper has id 1.
    filter.unsubscribe("PING", 1);  // gone already: changes nothing
    filter.unsubscribe("NONE", 9);
    EXPECT_EQ(output.str(), "1 OK\n");
}

TEST(BRTHelperRequests, IdsWrapAfterH999999) {
    std::istringstream input;
    std::ostringstream output;
    TestFilter filter(input, output);
    EXPECT_EQ(filter.nextRequestId(), "H1");
    EXPECT_EQ(filter.nextRequestId(), "H2");
    std::string id;
    // Starts at 3 because two ids are already taken; the last round is call 999,999.
    for (int call = 3; call <= 999999; ++call) {
        id = filter.nextRequestId();
    }
    EXPECT_EQ(id, "H999999");
    EXPECT_EQ(filter.nextRequestId(), "H1");  // the 1,000,000th call
}

TEST(BRTHelperRequests, RepliesReachTheirCallbackOnce) {
    // The first H3 line uses up the callback, so the second one draws the warning. Its arguments
    // arrive trimmed, as "ok done".
    std::istringstream input("H3  ok done \nH3 again\nH4 x\n");
    std::ostringstream output;
    TestFilter filter(input, output);
    std::vector<std::string> replies;
    filter.expectReply("H3", [&](std::string_view args) { replies.emplace_back(args); });
    filter.expectReply("H3", [&](std::string_view) { replies.emplace_back("dropped"); });
    filter.expectReply("H4", [&](std::string_view args) { replies.emplace_back(args); });
    filter.run();
    EXPECT_EQ(replies, (std::vector<std::string>{"ok done", "x"}));
    EXPECT_EQ(output.str(), "* WARNING: No callback found for response id='H3'\n");
}

TEST(BRTFilterFile, ThrowingFilterAnswersFailureAndReadsOn) {
    Session session("1 FILE /q/throws\n2 FILE /q/replies-then-throws\n3 FILE /q/odd\n4 FILE /q/ok\n");
    session.filter.onFile = [](std::string_view path, BRTFilter::Callback& callback) {
        if (path == "/q/throws") {
            // The LF in the message must turn into a blank, or "full" would start a line of its
            // own.
            throw std::runtime_error("disk\nfull");
        }
        if (path == "/q/replies-then-throws") {
            callback(BRTFilter::Discard{});
            // The verdict is already out, so the exception is logged and no FAILURE follows the
            // DISCARD.
            throw std::runtime_error("late");
        }
        if (path == "/q/odd") {
            // Not a std::exception, so there is no message to log and the text is "unknown error".
            throw 42;
        }
        callback(BRTFilter::Discard{});
        callback(BRTFilter::Failure{});  // a second verdict for one request is never written
    };
    EXPECT_EQ(session.run(),
              "* ERROR: Filtering '/q/throws' failed: disk full\n1 FAILURE\n"
              "2 DISCARD\n* ERROR: Filtering '/q/replies-then-throws' failed: late\n"
              "* ERROR: Filtering '/q/odd' failed: unknown error\n3 FAILURE\n"
              "4 DISCARD\n");
}

TEST(BRTFilterFile, PathIsTheTrimmedArgumentTextWhole) {
    // 1,048,576 characters, to show that a long line arrives in one piece.
    const std::string longPath(1 << 20, 'p');
    // The tab, the outer blanks and the CR are trimmed, while the blank inside "/q/a b" stays.
    // Lower-case "file" works too. The third request has nothing but white space, so it gets
    // FAILURE without a call to the filter.
    Session session("1 FILE \t/q/a b \r\n2 file " + longPath + "\n3 FILE  \r\n");
    std::vector<std::string> paths;
    session.filter.onFile = [&](std::string_view path, BRTFilter::Callback& callback) {
        paths.emplace_back(path);
        callback(BRTFilter::Failure{});
    };
    EXPECT_EQ(session.run(),
              "1 FAILURE\n2 FAILURE\n* ERROR: Missing required argument in 'FILE' command\n3 FAILURE\n");
    EXPECT_EQ(paths, (std::vector<std::string>{"/q/a b", longPath}));
}

// Verdicts and log lines written from many threads while the loop serves requests: no line may mix.
TEST(BRTFilterConcurrency, LinesFromManyThreadsStayWhole) {
    // 32 threads with 2000 verdicts each make 64,000 requests, numbered from 1.
    constexpr int kThreads = 32;
    constexpr int kPerThread = 2000;
    std::string requests;
    for (int i = 1; i <= kThreads * kPerThread; ++i) {
        requests += std::to_string(i) + " FILE /q/" + std::to_string(i) + "\n";
    }
    std::istringstream input(requests);
    // A buffered file stream tied to the input, as std::cout is to std::cin.
    vextest::TempDir dir;
    std::ofstream output(dir / "output");
    // Must come before the filter is built, since its constructor removes the tie. With the tie
    // left in place, each read would flush the file while workers write to it.
    input.tie(&output);
    TestFilter filter(input, output);

    std::mutex mutex;
    std::condition_variable ready;
    std::deque<BRTFilter::Callback> queue;
    bool ended = false;
    filter.onFile = [&](std::string_view, BRTFilter::Callback& callback) {
        std::lock_guard lock(mutex);
        // The callback outlives file(), so the verdicts are written while the loop is reading on.
        queue.push_back(std::move(callback));
        ready.notify_one();
    };
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int n = 0; n < kPerThread; ++n) {
                BRTFilter::Callback callback;
                {
                    std::unique_lock lock(mutex);
                    // The condition is tested under the lock, so a callback queued before the wait
                    // is not missed.
                    ready.wait(lock, [&] { return !queue.empty() || ended; });
                    // Reached only if fewer requests came than expected; the worker then leaves,
                    // and the counts below fail instead of the test hanging.
                    if (queue.empty()) {
                        return;
                    }
                    callback = std::move(queue.front());
                    queue.pop_front();
                }
                // The queue's lock is released by now, so the workers compete for the helper's
                // output mutex alone.
                filter.log(Logger::warning, "worker {} message {}", t, n);
                callback(BRTFilter::Ok{{{BRTFilter::HeaderAction::addHeader, "X-T: " + std::to_string(t)}}});
            }
        });
    }
    filter.run();
    {
        std::lock_guard lock(mutex);
        // Set under the mutex, so a worker about to wait cannot miss the wake-up.
        ended = true;
        ready.notify_all();
    }
    for (auto& worker : workers) {
        // The workers write through the filter, so they must finish before the file is closed and
        // read.
        worker.join();
    }

    output.close();
    std::istringstream lines(vextest::ReadFile(dir / "output"));
    std::string line;
    int logs = 0;
    // One entry more than there are requests, as ids start at 1 and entry 0 stays unused.
    std::vector<bool> answered(kThreads * kPerThread + 1, false);
    while (std::getline(lines, line)) {
        if (line.starts_with("* WARNING: worker ")) {
            ++logs;
            continue;
        }
        const size_t blank = line.find(' ');
        ASSERT_NE(blank, std::string::npos) << line;
        const int id = std::stoi(line.substr(0, blank));
        // Start and end are both checked, so a line cut short or joined to another fails here.
        ASSERT_TRUE(line.substr(blank).starts_with(" ADDHEADER \"X-T: ") && line.ends_with("\" OK")) << line;
        // A second verdict for one id fails here, and at() throws for an id beyond the last
        // request.
        ASSERT_FALSE(answered.at(id)) << line;
        answered[id] = true;
    }
    // With the duplicates ruled out above, the two totals show that no log line and no verdict was
    // lost.
    EXPECT_EQ(logs, kThreads * kPerThread);
    EXPECT_EQ(std::count(answered.begin() + 1, answered.end(), true), kThreads * kPerThread);
}

}  // namespace
