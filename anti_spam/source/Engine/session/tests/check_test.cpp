/*
 * Runs messages through the engine's check interface with small Lua rule bases and compares return
 * codes, verdicts, headers and log lines. Each test opens a base in its own harness and creates a
 * session on it. During a check the base's Interpret function sets registers, the rate or headers
 * on the context, and the session's result shows what became of them. Option pairs passed with a
 * check let one base follow several paths.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "engine_harness.h"

namespace sessiontest {
namespace {

// The body begins on the line after the function head, which fixes the line numbers a traceback
// reports.
std::string Rules(const std::string& body) {
    return "function Interpret(ctx)\n" + body + "\nend\n";
}

// Copies the strings, so the list does not depend on the result's memory.
std::vector<std::string> Headers(const EngineCheckResult* result) {
    std::vector<std::string> headers;
    for (uint32_t i = 0; i < result->header_count; ++i)
        headers.emplace_back(result->headers[i]);
    return headers;
}

// Shows how names are shortened: X-Quorix-Method with A gives both the method and the line
// "Method: A", X-Quorix-Info leaves its bare value, and Subject-Tag keeps its full name. Of the
// 2000 characters in X-Quorix-Long 992 remain, which with "Long: " makes a line of 998.
TEST(Check, MapsTheVerdictAndCollectsTheMethodAndHeaders) {
    EngineHarness h;
    ASSERT_EQ(h.OpenBase(Rules("ctx:SetRegister(16, 3) ctx:SetRate(77)\n"
                               "local hs = ctx:GetHeaders(0)\n"
                               "hs:AddHeader('X-Quorix-Method', 'A') hs:AddHeader('X-Quorix-Info', 'B')\n"
                               "hs:AddHeader('Subject-Tag', 'x')\n"
                               "hs:AddHeader('X-Quorix-Long', string.rep('y', 2000))")),
              0);
    vextest::LogCapture log;
    Session s(h);
    ASSERT_EQ(s.code(), 0) << testing::PrintToString(log.texts());
    ASSERT_EQ(s.Check(kMessage), 0) << testing::PrintToString(log.texts());
    const EngineCheckResult* result = s.Result();
    EXPECT_EQ(result->code, 1);
    EXPECT_EQ(result->rate, 77u);
    EXPECT_STREQ(result->method, "A");
    // The header set hands out added headers in its own order.
    EXPECT_THAT(Headers(result), ::testing::UnorderedElementsAre("Method: A", "B", "Subject-Tag: x",
                                                                 "Long: " + std::string(992, 'y')));

    // A second check replaces everything of the first.
    ASSERT_EQ(s.Check(kMessage), 0);
    EXPECT_EQ(Headers(s.Result()).size(), 4u);
}

// The rules store the outcome of the local base lookup as the rate: the id given when the message
// was added, or 0 for a message that is not there.
TEST(Check, TheRulesFindAMessageTheHostAddedToTheLocalBase) {
    EngineHarness h;
    ASSERT_EQ(h.OpenBase(Rules("ctx:SetRate(ctx:CheckLocalBase())")), 0);
    const auto base = h.dir().path() / "local.fs";
    ASSERT_EQ(h.engine()->OpenLocalBase(h.database(), base.c_str()), 0);
    // Both bodies share the headers and the number sequence 0, 7, 14, 21, 28, 4 and so on, and
    // differ in the word before each number, so a match must come from the words.
    auto text = [](const char* word) {
        std::string body = "Subject: s\r\nContent-Type: text/plain\r\n\r\n";
        for (int i = 0; i < 80; ++i) body += std::string(word) + std::to_string(i * 7 % 31) + " ";
        return body + "\r\n";
    };
    const std::string stored = text("offer"), other = text("meeting");
    uint64_t id = 0;
    ASSERT_EQ(h.engine()->LocalBaseAddMime(h.database(), stored.data(), static_cast<uint32_t>(stored.size()), &id), 0);
    ASSERT_NE(id, ~uint64_t{0});
    Session s(h);
    ASSERT_EQ(s.Check(stored), 0);
    EXPECT_EQ(s.Result()->rate, id);
    ASSERT_EQ(s.Check(other), 0);
    EXPECT_EQ(s.Result()->rate, 0u);
}

TEST(Check, TheSendersTheRulesCountOutliveTheSessionInTheStatisticsFile) {
    EngineHarness h;
    const std::string addresses =
        "function IsIpAnalyzerEnabled() return true end\n"
        "local function Ip(text) local ip = IpUtils.create_ip_v4() IpUtils.extract_ip_address(text, ip) return ip end\n";
    ASSERT_EQ(h.OpenBase(addresses + Rules("for i = 1, 20 do IpAnalyzer:AddNewIp(Ip('10.0.0.1')) end\n"
                                           "IpAnalyzer:AddNewIp(Ip('10.0.0.2'))")),
              0);
    {
        // The inner scope ends the session before the database is freed, and the file is read
        // after both.
        Session s(h);
        ASSERT_EQ(s.Check(kMessage), 0);
    }
    h.engine()->DataBaseFree(h.database());
    const auto stats = h.dir().path() / "ipanalyzer.fs";
    // A separate Python script reads the file, so the check does not rely on the engine's own
    // reader.
    FILE* pipe = popen(("python3 " + vextest::FixturePath("read_ip_statistics.py").string() + " " + stats.string()).c_str(), "r");
    std::string listing;
    char buffer[512];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) listing.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(listing, std::to_string(0x0a000001) + " 20\n" + std::to_string(0x0a000002) + " 1\n");

    // A new session starts from the file: the frequent sender is the site's own.
    ASSERT_EQ(h.OpenBase(addresses + Rules("ctx:SetRate((IpAnalyzer:IsExternal(Ip('10.0.0.1')) and 1 or 0) +\n"
                                           "            (IpAnalyzer:IsExternal(Ip('10.0.0.2')) and 2 or 0))")),
              0);
    Session s(h);
    ASSERT_EQ(s.Check(kMessage), 0);
    EXPECT_EQ(s.Result()->rate, 2u);
}

// The header name here is Score, so the method M2 is taken from the value, which itself starts
// with "Method: ".
TEST(Check, MethodComesFromAMethodValueOrIsNone) {
    EngineHarness h;
    ASSERT_EQ(h.OpenBase(Rules("if ctx:GetRegister(1) == 0 then ctx:SetRegister(1, 1)\n"
                               "ctx:GetHeaders(0):AddHeader('X-Quorix-Score', 'Method: M2') end")),
              0);
    Session s(h);
    ASSERT_EQ(s.Check(kMessage), 0);
    EXPECT_STREQ(s.Result()->method, "M2");
    // Register 16 was not set, which gives the same code as verdict 0 in the mapping test.
    EXPECT_EQ(s.Result()->code, -10);
}

// Option 1 carries the verdict into register 16, so one base serves all rows. Verdict 7 is the one
// that depends on the mass mail switch: code 0 without it and 6 with it. The values 0 and 8, on
// either side of the mapped range, give -10.
TEST(Check, MapsEveryRegisterValue) {
    EngineHarness h;
    ASSERT_EQ(h.OpenBase(Rules("ctx:SetRegister(16, Options[1].opt_value) ctx:SetRegister(17, 4)")), 0);
    Session s(h);
    struct Case {
        int verdict;
        bool mass_mail;
        int code;
    } cases[] = {{1, false, 5}, {2, false, 4}, {3, false, 1}, {4, false, 2},   {5, false, 3},
                 {6, false, 0}, {7, false, 0}, {7, true, 6},  {0, false, -10}, {8, false, -10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verdict);
        // Set for each row because the rows share a session, so no row depends on the switch of
        // the one before.
        ASSERT_EQ(h.engine()->UseMassMail(s.handle(), c.mass_mail ? 1 : 0), 0);
        CheckOptionPair pair{1, c.verdict};
        CheckOptionList list{&pair, 1};
        ASSERT_EQ(s.Check(kMessage, {}, nullptr, &list), 0);
        EXPECT_EQ(s.Result()->code, c.code);
        EXPECT_EQ(s.Result()->quarantine, 4u);
        EXPECT_STREQ(s.Result()->method, "none");
    }
}

// The number of entries follows the number of blanks: "5 7" has one and gives just 5, while "5 7 "
// and "5  7" have two and give both numbers. "x " has a blank but no digits and gives a 0.
TEST(Check, ReadsTheOptionsResultWithinItsArray) {
    EngineHarness h;
    ASSERT_EQ(
        h.OpenBase(Rules(
            "ctx:SetAttribute('options_result', Options[1] and tostring(Options[1].opt_value) == '1'"
            " and '5 7 ' or Options[1].opt_value == 2 and '5 7' or Options[1].opt_value == 3 and"
            " '5  7' or Options[1].opt_value == 4 and 'x ' or Options[1].opt_value == 5 and 'x' or '9 ')")),
        0);
    Session s(h);
    // The order of the rows matters: row 6 stores 9 just before row 5, whose text has no blank and
    // must therefore still show that 9.
    struct Case {
        int which;
        std::vector<uint32_t> values;
    } cases[] = {{1, {5, 7}}, {2, {5}}, {3, {5, 7}}, {4, {0}}, {6, {9}}, {5, {9}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.which);
        CheckOptionPair pair{1, c.which};
        CheckOptionList list{&pair, 1};
        ASSERT_EQ(s.Check(kMessage, {}, nullptr, &list), 0);
        const EngineCheckResult* result = s.Result();
        std::vector<uint32_t> read(result->options_result,
                                   result->options_result + result->options_result_count);
        // Without a blank the text holds no number and the array stays as it was.
        EXPECT_EQ(read, c.values);
    }
}

// The fourth argument of Check and the third of CheckNext tell whether the part is the last. After
// a first part sent with 0 the session asks for more; after the last part it does not, and a
// further CheckNext gives 40.
TEST(Check, FeedsAMessageInTwoParts) {
    EngineHarness h;
    ASSERT_EQ(h.OpenBase(Rules("ctx:SetRegister(16, 6)")), 0);
    Session s(h);
    const std::string message = kMessage;
    const size_t half = message.size() / 2;
    EngineCheckOptions options{};
    ASSERT_EQ(h.engine()->Check(nullptr, message.data(), half, 0, s.handle(), &options, nullptr, nullptr,
                                nullptr, nullptr),
              0);
    int32_t needed = 0;
    ASSERT_EQ(h.engine()->IsCheckNextNeeded(s.handle(), &needed), 0);
    EXPECT_EQ(needed, 1);
    EXPECT_EQ(h.engine()->CheckNext(message.data() + half, message.size() - half, 1, s.handle()), 0);
    EXPECT_EQ(s.Result()->code, 0);
    ASSERT_EQ(h.engine()->IsCheckNextNeeded(s.handle(), &needed), 0);
    EXPECT_EQ(needed, 0);
    EXPECT_EQ(h.engine()->CheckNext("x", 1, 1, s.handle()), 40);
}

// A null session, null options, a null message and a recheck before any check each give 1. The
// base defines no Interpret, so a well-formed check gets as far as the rules and gives 29.
TEST(Check, RefusesBadArgumentsAndReportsRuleFailures) {
    EngineHarness h;
    ASSERT_EQ(h.OpenBase("x = 1"), 0);
    Session s(h);
    EngineCheckOptions options{};
    EXPECT_EQ(
        h.engine()->Check(nullptr, kMessage, 5, 1, nullptr, &options, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(
        h.engine()->Check(nullptr, kMessage, 5, 1, s.handle(), nullptr, nullptr, nullptr, nullptr, nullptr),
        1);
    EXPECT_EQ(
        h.engine()->Check(nullptr, nullptr, 5, 1, s.handle(), &options, nullptr, nullptr, nullptr, nullptr),
        1);
    EXPECT_EQ(h.engine()->Recheck(s.handle(), &options, nullptr, nullptr, nullptr, nullptr), 1);

    vextest::LogCapture log;
    VEXEnvelope envelope{};
    // One nonzero byte in the IPv6 address counts as an address given, and together with the IPv4
    // address it makes the envelope invalid.
    envelope.client_address_v6.p[0] = 0x20;
    envelope.client_address.p1 = 10;
    EXPECT_EQ(s.Check(kMessage, {}, &envelope), 1);
    EXPECT_TRUE(log.Contains("Wrong arguments. If ipv6 adress is provided - ip v4 address must be empty."));

    EXPECT_EQ(s.Check(kMessage), 29);
    EXPECT_TRUE(log.Contains("LuaFunction: no function with name Interpret"));
}

TEST(Check, ARuleErrorGives29WithItsTraceback) {
    EngineHarness h;
    ASSERT_EQ(h.OpenBase("local function Deep() error('x') end\n" + Rules("Deep()")), 0);
    Session s(h);
    vextest::LogCapture log;
    EXPECT_EQ(s.Check(kMessage), 29);
    EXPECT_TRUE(log.Contains("LuaFunction: lua_pcall returned 2("));
    EXPECT_TRUE(log.Contains("PerformCheck. Error while calling lua"));
    // The traceback names the raising function and the rule that called it.
    EXPECT_TRUE(log.Contains("lua_update\"]:1: in upvalue 'Deep'\n")) << testing::PrintToString(log.texts());
    EXPECT_TRUE(log.Contains("lua_update\"]:3: in function"));
}

// Mode 0 spins for 0.2 seconds and then sets a verdict, and mode 1 loops for ever. A limit of 50
// ms stops the slow rule with 36, while 0 means no limit and lets it finish. The rows share a
// session, so the second also shows that a check works after one that timed out.
TEST(Check, TheTimeLimitEndsSlowAndEndlessRules) {
    EngineHarness h;
    ASSERT_EQ(h.OpenBase("function Interpret(ctx)\n"
                         "  if Options[1].opt_value == 1 then while true do end end\n"
                         "  local t = os.clock() while os.clock() - t < 0.2 do end\n"
                         "  ctx:SetRegister(16, 3)\n"
                         "end\n"),
              0);
    Session s(h);
    struct Case {
        int mode;
        uint32_t timeout;
        int code;
    } cases[] = {{0, 50, 36}, {0, 0, 0}, {1, 100, 36}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeout);
        CheckOptionPair pair{1, c.mode};
        CheckOptionList list{&pair, 1};
        EngineCheckOptions options{};
        options.check_timeout = c.timeout;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(s.Check(kMessage, options, nullptr, &list), c.code);
        // The limit is 100 ms; the bound of 300 leaves slack for a busy machine and still shows
        // that the endless loop was cut off.
        if (c.mode == 1)
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
        if (c.code == 0)
            EXPECT_EQ(s.Result()->code, 1);
    }
}

TEST(Check, RecheckRunsTheRulesAgainOnTheSameMessage) {
    EngineHarness h;
    ASSERT_EQ(h.OpenBase(Rules("ctx:SetRegister(16, Options[1] and Options[1].opt_value or 1)")), 0);
    Session s(h);
    ASSERT_EQ(s.Check(kMessage), 0);
    // The fallback 1 would have given code 5, so -10 shows that option 1 was present even though
    // the check passed no list.
    EXPECT_EQ(s.Result()->code, -10);
    CheckOptionPair pair{1, 3};
    CheckOptionList list{&pair, 1};
    EngineCheckOptions options{};
    // No message is passed: the rules run on the one from the last check, now with option 1 set to
    // 3, which maps to code 1.
    ASSERT_EQ(h.engine()->Recheck(s.handle(), &options, &list, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(s.Result()->code, 1);
}

}  // namespace
}  // namespace sessiontest

namespace sessiontest {
namespace {

// The messages are a part header cut off in the middle, a header of 10 MiB, deep nesting, binary
// noise and an empty text. Each must still reach the rules, whose verdict 6 gives code 0.
TEST(Check, HostileMessagesGiveAResultCode) {
    EngineHarness h;
    ASSERT_EQ(h.OpenBase(Rules("ctx:SetRegister(16, 6)")), 0);
    Session s(h);
    std::string nested;
    // Each of the 1000 levels opens a new boundary inside the part before it, and none is ever
    // closed.
    for (int i = 0; i < 1000; ++i) {
        nested += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" +
                  std::to_string(i) + "\r\n";
    }
    std::string garbage(65536, '\0');
    // The bytes come from a fixed formula rather than a random source, so a failure can be
    // repeated.
    for (size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<char>((i * 7919u) >> 3);
    const std::string cases[] = {
        "Content-Type: multipart/mixed; boundary=\"x\"\r\n\r\n--x\r\nContent-Type: text/pl",
        "X-Long: " + std::string(10 * 1024 * 1024, 'a') + "\r\n\r\nbody\r\n",
        nested,
        garbage,
        "",
    };
    for (const std::string& message : cases) {
        // Cut to 40 characters to keep the huge messages out of the failure output.
        SCOPED_TRACE(message.substr(0, 40));
        EXPECT_EQ(s.Check(message), 0);
        EXPECT_EQ(s.Result()->code, 0);
    }
}

// The method and the verdict both derive from the message size, so a result that leaked from
// another session would stand out. The remainder plus 1 keeps the verdict in the mapped range 1 to
// 7.
TEST(Check, SessionsOnOneBaseCheckInParallel) {
    EngineHarness h;
    ASSERT_EQ(h.OpenBase(Rules(
                  "local s = ctx:GetHeaders(0) s:AddHeader('X-Quorix-Method', tostring(ctx:GetMsgSize()))\n"
                  "ctx:SetRegister(16, ctx:GetMsgSize() % 7 + 1)")),
              0);
    std::vector<std::string> messages;
    for (int i = 0; i < 25; ++i)
        messages.push_back(std::string(kMessage) + std::string(i * 13, 'x') + "\r\n");
    auto run = [&](std::vector<std::string>* out) {
        Session s(h);
        for (const std::string& m : messages) {
            if (s.Check(m) != 0) {
                // A failed check leaves an entry too, so the lists stay aligned message by
                // message.
                out->push_back("error");
                continue;
            }
            out->push_back(std::to_string(s.Result()->code) + " " + s.Result()->method);
        }
    };
    std::vector<std::string> single;
    // One run without other threads gives the reference for the eight parallel ones.
    run(&single);
    // Sized before the threads start, so the pointers they are given stay valid while they write.
    std::vector<std::vector<std::string>> results(8);
    std::vector<std::thread> threads;
    for (auto& r : results)
        threads.emplace_back(run, &r);
    for (auto& t : threads)
        t.join();
    for (const auto& r : results)
        EXPECT_EQ(r, single);
}

}  // namespace
}  // namespace sessiontest
