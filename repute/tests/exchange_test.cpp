// Whole checks through the loopback facade against the cloud emulator: the bytes each set of
// subjects sends, and what each answer of the service becomes.

#include <gtest/gtest.h>

#include <memory>

#include "cloud_loopback/cloud_loopback.h"
#include "host.h"
#include "request_parser.h"
#include "testing/cloud/cloud_emulator.h"
#include "testing/cloud/dwc_facades.h"

namespace repute {
namespace {

using namespace repute::testing;

// The payload of a log line of the emulator.
std::string PayloadOf(const std::string& line) {
    // Returns the text between the key and the next quote, so a line holding "payload": "0a01"
    // gives 0a01. A line without the key gives an empty string.
    const std::string key = "\"payload\": \"";
    const size_t at = line.find(key);
    if (at == std::string::npos) {
        return "";
    }
    const size_t from = at + key.size();
    return line.substr(from, line.find('"', from) - from);
}

// One emulator serves the whole suite, while the facade, the host and the tracer are new for each
// test. A script stays in force until it is replaced, so tests that depend on a certain answer set
// their own first.
class ExchangeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { emulator_ = std::make_unique<vextest::CloudEmulator>(); }
    static void TearDownTestSuite() { emulator_.reset(); }

    oxa::RefPtr<IReputationEngine> Engine(uint64_t statistics = 0) {
        auto engine = CreateEngine(&host_.locator);
        const ReputationRequestParams params = SdkParams(statistics);
        EXPECT_EQ(engine->Init(&params), code::kSuccess);
        return engine;
    }

    static std::unique_ptr<vextest::CloudEmulator> emulator_;
    // SetUpTestSuite has run before a fixture object is built, so the endpoint can be read here.
    // The facade precedes the host, which keeps its address.
    vextest::LoopbackDwcFacade facade_{emulator_->endpoint()};
    Host host_{&facade_};
};

std::unique_ptr<vextest::CloudEmulator> ExchangeTest::emulator_;

TEST_F(ExchangeTest, SubjectsBecomeEntries) {
    struct Case {
        std::vector<std::pair<uint32_t, std::string>> subjects;
        std::vector<std::string> entries;
    };
    const Case cases[] = {
        {{{1, "10.1.2.3"}}, {"3.2.1.10"}},
        {{{1, "1.2.3.4"}}, {"4.3.2.1"}},
        {{{1, "[host 192.0.2.7]"}}, {"7.2.0.192"}},
        {{{1, "010.001.002.003"}}, {"3.2.1.10"}},
        {{{2, "Name <u@b.example>"}}, {"b.example"}},
        {{{2, "plain"}}, {"plain"}},
        {{{2, "a@b@c"}}, {"b"}},
        {{{2, "x@"}}, {"x@"}},
        {{{2, ""}}, {""}},
        {{{3, "u@c.example"}, {1, "198.51.100.7"}, {4, "9.9.9.9"}, {1, "203.0.113.66"}},
         {"c.example", "7.100.51.198", "66.113.0.203"}},
    };
    ASSERT_TRUE(emulator_->ReplaceScript("{}"));
    auto engine = Engine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subjects[0].second);
        const auto subjects = Subjects(c.subjects);
        // The log grows over the whole suite, so the count is taken before each check; exactly one
        // more line means one request.
        const size_t before = emulator_->LogLines().size();
        int32_t verdict = -1;
        EXPECT_EQ(engine->Check(subjects, 5000, &verdict), code::kSuccess);
        EXPECT_EQ(verdict, kVerdictClean);
        const auto lines = emulator_->LogLines();
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_NE(lines.back().find("\"service\": \"vex\""), std::string::npos);
        EXPECT_EQ(PayloadOf(lines.back()), HexOf(RequestFor(c.entries)));
    }
    // The exact bytes of the two plainest requests.
    EXPECT_EQ(HexOf(RequestFor({"3.2.1.10"})), "010000ff070c010a0108332e322e312e3130");
}

TEST_F(ExchangeTest, NothingToSend) {
    const std::pair<uint32_t, std::string> cases[] = {
        {4, "1.2.3.4"}, {1, ""}, {1, "no address here"}, {1, "256.1.1.1"}, {1, "1.2.3.456"}, {1, "2001:db8::1"}};
    auto engine = Engine();
    const size_t before = emulator_->LogLines().size();
    for (const auto& [kind, text] : cases) {
        SCOPED_TRACE(text);
        int32_t verdict = -1;
        EXPECT_EQ(engine->Check(Subjects({{kind, text}}), 5000, &verdict), code::kNoVerdict);
        EXPECT_EQ(verdict, 0);
    }
    int32_t verdict = -1;
    EXPECT_EQ(engine->Check(Subjects({}), 5000, &verdict), code::kNoVerdict);
    EXPECT_EQ(verdict, 0);
    // The log hasn't grown, so the engine stopped before the exchange each time.
    EXPECT_EQ(emulator_->LogLines().size(), before);
    EXPECT_TRUE(host_.Traced(300, "Check Failed to parse any request"));
    EXPECT_TRUE(host_.Traced(700, "Parse String no address here didn't match with regex " + data::kIpPattern.str()));
}

TEST_F(ExchangeTest, AnswersBecomeVerdicts) {
    struct Case {
        const char* name;
        std::string script;
        oxa::result_t result;
        int32_t verdict;
        std::vector<std::pair<int32_t, std::string>> traces;
    };
    auto verdict_of = [](int n) {
        return R"({"reputation": {"192.0.2.1": {"verdict": )" + std::to_string(n) + "}}}";
    };
    // The prefix is the four bytes that open each request, so the rule applies to whatever the
    // engine sends here.
    auto rule = [](const std::string& action) {
        return R"({"rules": [{"prefix": "010000ff", "action": )" + action + "}]}";
    };
    const std::string unspecified = " Can't get reputation verdict from packet";
    // Cloud numbers 1 and 6 both become the clean verdict 6, and 3 and 4 keep their values. 21 has
    // a result code of its own, while 0, 9 and 20 end as no verdict. An empty answer is a success
    // with verdict 0. Bytes after a complete packet are ignored, but an answer that opens with the
    // request's leading bytes can't be parsed. A trusted answer stays clean although one of its
    // parts says spam; the parts are traced.
    const Case cases[] = {
        {"spam", verdict_of(3), code::kSuccess, 3, {}},
        {"probable spam", verdict_of(4), code::kSuccess, 4, {}},
        {"trusted", verdict_of(1), code::kSuccess, 6, {}},
        {"not detected", verdict_of(6), code::kSuccess, 6, {}},
        {"server time-out", verdict_of(21), code::kServerTimeout, 0, {}},
        {"server error", verdict_of(20), code::kNoVerdict, 0,
         {{300, "ConvertResponseToVerdict unspecified cloud verdict 20"}, {300, unspecified}}},
        {"none", verdict_of(0), code::kNoVerdict, 0, {{300, "ConvertResponseToVerdict unspecified cloud verdict 0"}}},
        {"unknown", verdict_of(9), code::kNoVerdict, 0, {{300, "ConvertResponseToVerdict unspecified cloud verdict 9"}}},
        {"trusted with a spam part",
         R"({"reputation": {"192.0.2.1": {"verdict": 1}, "spam.example": {"verdict": 3}}})", code::kSuccess, 6,
         {{800, "Reputation answer: query=1.2.0.192 code:1"}, {800, "Reputation answer: query=spam.example code:3"}}},
        {"empty", rule(R"({"empty": true})"), code::kSuccess, 0,
         {{800, "ExtractReputationVerdict Empty buffer passed"}}},
        {"garbage after the packet", rule(R"({"answer": "080403010100deadbeef"})"), code::kSuccess, 3, {}},
        {"prefixed answer", rule(R"({"answer": "010000ff080403010100"})"), code::kNoVerdict, 0,
         {{300, " Can't parse packet"}}},
        {"cut answer", rule(R"({"reputation": true, "cut_answer": 4})"), code::kNoVerdict, 0,
         {{300, " Can't parse packet"}}},
        {"engine response2", rule(R"({"response2": []})"), code::kNoVerdict, 0, {{300, " Can't parse packet"}}},
    };
    auto engine = Engine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(emulator_->ReplaceScript(c.script));
        // Without this, a line traced by an earlier case could satisfy the expectations below.
        host_.tracer.Clear();
        int32_t verdict = -1;
        EXPECT_EQ(engine->Check(Subjects({{1, "192.0.2.1"}, {2, "x@spam.example"}}), 5000, &verdict), c.result);
        EXPECT_EQ(verdict, c.verdict);
        // The listed lines must appear; others may appear beside them.
        for (const auto& [level, text] : c.traces) {
            EXPECT_TRUE(host_.Traced(level, text)) << text;
        }
    }
}

TEST_F(ExchangeTest, NoPartsAnswerAndStatistics) {
    ASSERT_TRUE(emulator_->ReplaceScript(R"({"reputation": {"1.2.3.4": {"verdict": 3}}, "reputation_parts": false})"));
    std::vector<uint8_t> answer;
    const auto request = RequestFor({"4.3.2.1"});
    // The loopback is called directly to see the raw answer, which the engine would turn into a
    // verdict. The six bytes end in 00, the count of parts.
    ASSERT_EQ(cloud_loopback::Exchange(emulator_->endpoint().c_str(), "vex", request.data(), request.size(), 5000,
                                       1024, &answer),
              0);
    EXPECT_EQ(HexOf(answer), "080403010100");

    // The same script now goes through an engine with statistics on: the extra step must change
    // neither the result nor the verdict.
    auto engine = Engine(1);
    int32_t verdict = -1;
    EXPECT_EQ(engine->Check(Subjects({{1, "1.2.3.4"}}), 5000, &verdict), 0);
    EXPECT_EQ(verdict, 3);
}

TEST_F(ExchangeTest, SilenceTimesOut) {
    ASSERT_TRUE(emulator_->ReplaceScript(R"({"rules": [{"prefix": "010000ff", "action": {"silence": true}}]})"));
    auto engine = Engine();
    int32_t verdict = -1;
    // The exchange itself fails here, so the facade's code is handed on. A time-out reported by
    // the service in an answer gives code::kServerTimeout instead.
    EXPECT_EQ(engine->Check(Subjects({{1, "1.2.3.4"}}), 200, &verdict), oxa::result::OperationTimeout);
    EXPECT_EQ(verdict, 0);
    // -2147483103 is 0x80000221 read as a signed number, the code of the line above.
    EXPECT_TRUE(host_.Traced(300, "Check Failed dwc request, error code -2147483103"));
}

}  // namespace
}  // namespace repute
