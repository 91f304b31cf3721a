// The engine against a scripted facade: its states, the failures it hands on and the faults it
// must not have (parsers doubled by a retried Init, a cut request sent).

#include <gtest/gtest.h>

#include <thread>

#include "dwc_helper.h"
#include "host.h"
#include "request_parser.h"
#include "testing/cloud/dwc_facades.h"

namespace repute {
namespace {

using namespace repute::testing;

// Packet alternative 8 with 4 bytes of content: answer number 3 (spam), its length 1, its value
// true, then a count of zero response parts.
const std::vector<uint8_t> kSpamAnswer = {0x08, 0x04, 0x03, 0x01, 0x01, 0x00};

class EngineTest : public ::testing::Test {
protected:
    EngineTest() { facade_.Answer(kSpamAnswer); }

    // The order of these members matters: the host takes the facade's address and the engine is
    // created from the host's locator. Destruction runs backwards, so the engine goes first.
    vextest::ScriptedDwcFacade facade_;
    Host host_{&facade_};
    oxa::RefPtr<IReputationEngine> engine_ = CreateEngine(&host_.locator);
};

TEST_F(EngineTest, CheckBeforeInitLeavesTheVerdict) {
    // 77 is a value no check here produces, so it shows that Check returned before writing
    // kVerdictNone.
    int32_t verdict = 77;
    EXPECT_EQ(engine_->Check(Subjects({{1, "1.2.3.4"}}), 100, &verdict), code::kNotInitialized);
    EXPECT_EQ(verdict, 77);
    EXPECT_EQ(facade_.call_count(), 0u);
}

TEST_F(EngineTest, SendsTheEntryWithTheCallersTimeOut) {
    const ReputationRequestParams params = SdkParams();
    ASSERT_EQ(engine_->Init(&params), code::kSuccess);
    int32_t verdict = -1;
    EXPECT_EQ(engine_->Check(Subjects({{1, "1.2.3.4"}}), 1234, &verdict), code::kSuccess);
    EXPECT_EQ(verdict, kVerdictSpam);
    const auto calls = facade_.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].service, "vex");
    EXPECT_EQ(calls[0].timeout, 1234);
    EXPECT_EQ(HexOf(calls[0].request), "010000ff070b010901073" "42e332e322e31");
}

TEST_F(EngineTest, SecondInitKeepsTheFirstBlock) {
    const ReputationRequestParams with_statistics = SdkParams(1);
    const ReputationRequestParams without = SdkParams(0);
    ASSERT_EQ(engine_->Init(&with_statistics), code::kSuccess);
    // This call leaves through the early return on initialised_, so its block is never copied; the
    // engine goes on checking as before.
    EXPECT_EQ(engine_->Init(&without), code::kSuccess);
    int32_t verdict = -1;
    EXPECT_EQ(engine_->Check(Subjects({{1, "1.2.3.4"}}), 100, &verdict), 0);
    EXPECT_EQ(verdict, kVerdictSpam);
}

TEST_F(EngineTest, FacadeFailureIsHandedOn) {
    const ReputationRequestParams params = SdkParams();
    ASSERT_EQ(engine_->Init(&params), code::kSuccess);
    facade_.Fail(oxa::result::Code(0x80001234));
    int32_t verdict = -1;
    EXPECT_EQ(engine_->Check(Subjects({{1, "1.2.3.4"}}), 100, &verdict), oxa::result::Code(0x80001234));
    // Check had replaced the -1 with kVerdictNone before the request went out.
    EXPECT_EQ(verdict, 0);
    // The trace prints the code as a signed number: 0x80001234 is -2147483648 + 4660 =
    // -2147478988.
    EXPECT_TRUE(host_.Traced(300, "Check Failed dwc request, error code -2147478988"));
}

// This test stands outside the fixture because it needs a locator without a facade. Init stops
// before initialised_ is set, so the later Check is refused as well.
TEST(EngineInit, WithoutTheFacade) {
    Host host(nullptr);
    auto engine = CreateEngine(&host.locator);
    const ReputationRequestParams params = SdkParams();
    EXPECT_EQ(engine->Init(&params), code::kNotInitialized);
    EXPECT_TRUE(host.Traced(300, "InitExternalInterfaces can't get IDwcClientFacade from service locator"));
    int32_t verdict = 5;
    EXPECT_EQ(engine->Check(Subjects({{1, "1.2.3.4"}}), 100, &verdict), code::kNotInitialized);
}

TEST_F(EngineTest, RetriedInitHoldsEachParserOnce) {
    // The allocations of Init: the domain parser, then the IP parser.
    host_.allocator.FailAt(2);
    const ReputationRequestParams params = SdkParams();
    // The second allocation fails, so the domain parser is already in parsers_ when Init returns.
    EXPECT_EQ(engine_->Init(&params), oxa::result::OutOfMemory);
    EXPECT_EQ(host_.tracer.texts().back(), "Exception during object construction: std::bad_alloc");
    ASSERT_EQ(engine_->Init(&params), code::kSuccess);
    int32_t verdict = -1;
    // The subject is of a kind the domain parser takes, since that is the parser a retry could
    // double. Two of them would put b.example into the request twice.
    EXPECT_EQ(engine_->Check(Subjects({{2, "u@b.example"}}), 100, &verdict), code::kSuccess);
    const auto calls = facade_.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].request, RequestFor({"b.example"}));
}

TEST_F(EngineTest, CutRequestIsNeverSent) {
    const ReputationRequestParams params = SdkParams();
    ASSERT_EQ(engine_->Init(&params), code::kSuccess);
    // A growth function that returns null makes serialising fail for want of a buffer.
    data::SetRequestBufferGrowth([](void*, size_t) -> void* { return nullptr; });
    int32_t verdict = -1;
    const oxa::result_t rc = engine_->Check(Subjects({{1, "1.2.3.4"}}), 100, &verdict);
    // The hook belongs to no object and would reach later tests, so it is put back before the
    // expectations are evaluated.
    data::SetRequestBufferGrowth(nullptr);
    EXPECT_EQ(rc, code::kUnexpected);
    EXPECT_EQ(verdict, 0);
    // The number is code::kUnexpected in signed decimal, the same code RunCheck traces and then
    // returns.
    EXPECT_TRUE(host_.Traced(300, "Check Failed to serialize dwc request, error code: -1591672577"));
    EXPECT_EQ(facade_.call_count(), 0u);
}

TEST_F(EngineTest, HelperWritesTheSameRequestTwice) {
    oxa::RefPtr<data::IDwcHelper> helper;
    ASSERT_EQ(data::CreateDwcHelper(&host_.locator, helper.Out()), 0);
    oxa::vector_t<uint8_t> none;
    // No entries means success with an empty buffer; RunCheck relies on this to tell it from a
    // failed serialisation.
    EXPECT_EQ(helper->GetSerializedRequest(&none), code::kSuccess);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(host_.Traced(800, "GetSerializedRequest No data to send"));

    helper->Add(oxa::string_t("4.3.2.1"));
    oxa::vector_t<uint8_t> first;
    oxa::vector_t<uint8_t> second;
    // Serialising doesn't use up the entries, so a second call gives the same bytes.
    EXPECT_EQ(helper->GetSerializedRequest(&first), code::kSuccess);
    EXPECT_EQ(helper->GetSerializedRequest(&second), code::kSuccess);
    EXPECT_EQ(std::vector<uint8_t>(first.begin(), first.end()), RequestFor({"4.3.2.1"}));
    EXPECT_EQ(std::vector<uint8_t>(second.begin(), second.end()), RequestFor({"4.3.2.1"}));
}

TEST_F(EngineTest, ParserOfAnotherClassIsRefused) {
    // The pointer is a marker that is compared and never followed. It shows that a refused call
    // leaves the out parameter alone, both for an unknown class and for a null locator.
    data::IRequestParser* untouched = reinterpret_cast<data::IRequestParser*>(0x1);
    EXPECT_EQ(data::CreateRequestParser(0, &host_.locator, &untouched), code::kBadParser);
    EXPECT_EQ(untouched, reinterpret_cast<data::IRequestParser*>(0x1));
    EXPECT_EQ(data::CreateRequestParser(data::kIpParserClass, nullptr, &untouched), code::kBadParser);
}

// Run under TSan by the thread configuration: one engine, eight threads, no shared state written.
TEST_F(EngineTest, ChecksOnManyThreads) {
    const ReputationRequestParams params = SdkParams();
    ASSERT_EQ(engine_->Init(&params), code::kSuccess);
    // Calls are still counted with recording off, which the last expectation needs.
    facade_.set_recording(false);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while the threads run. The engine and
        // the counter are shared by reference.
        threads.emplace_back([&, t] {
            const auto subjects = Subjects({{1, "10.0.0." + std::to_string(t)}, {2, "x@y.example"}});
            for (int i = 0; i < 1000; ++i) {
                int32_t verdict = -1;
                if (engine_->Check(subjects, 100, &verdict) != code::kSuccess || verdict != kVerdictSpam) {
                    ++wrong;
                }
            }
        });
    }
    // Joining first makes the counter final and keeps the fixture alive for as long as a thread
    // uses it.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // Eight threads with 1000 checks each; both subjects of a check travel in a single request.
    EXPECT_EQ(facade_.call_count(), 8000u);
}

}  // namespace
}  // namespace repute
