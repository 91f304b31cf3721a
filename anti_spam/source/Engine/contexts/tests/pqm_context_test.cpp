/*
 * Exercises a PQM check context without a message or a server: answers, states and shingle records
 * are written straight into it, and the tests read back matches, weights, searches and distances.
 * The fixture makes contexts over a fake word normaliser. For shingles, a recorder plants records
 * in the context's builder and marks them built, which has to happen before the first search or
 * distance call that uses them; searches then go to a fake searcher that keeps what it was asked.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "DIdavo/VEXError.h"
#include "PQMCheckContext.h"
#include "media_fixture.h"
#include "oxa_engine_rt/shingles_searcher.h"
#include "testing/engine/context_builder.h"
#include "testing/rules/null_rule_ops.h"
#include "testing/transcode/word_normaliser.h"

namespace {

using mediatest::MediaContext;

// Lets a test write the query slots and the built flag. MarkBuilt sets the flag and nothing more;
// the records have to be put in the builder separately.
class TestPQM : public vextest::NullRuleOps<PQMCheckContext> {
public:
    using NullRuleOps::NullRuleOps;
    query_res_t& query(size_t i) { return queries_[i]; }
    void MarkBuilt() { shingles_built_ = true; }
};

// Shingle records the test describes, handed to the builder as if it had made them.
struct Recorder {
    struct Record {
        std::vector<uint32_t> longs;
        size_t query_num = 0;
        size_t hash_num = 0;
        const PQMResponse* response = nullptr;
    };
    std::vector<Record> records;

    // Allocates with the builder's own allocator because the arrays are handed over to the
    // builder. The response pointers are copied as they are, so the responses must outlive the
    // context.
    void Install(TestPQM& pqm) const {
        const VEXAllocator* a = pqm.GetBuilder().allocator();
        // The extra byte keeps the request above zero when there are no records, and the zeroed
        // memory leaves the short shingles of each record empty.
        auto* out = static_cast<PQM2_shingles*>(VEXCalloc(a, sizeof(PQM2_shingles) * records.size() + 1));
        for (size_t i = 0; i < records.size(); ++i) {
            const Record& r = records[i];
            out[i].sh.sarr = static_cast<shingle*>(VEXCalloc(a, sizeof(shingle) * r.longs.size() + 1));
            for (size_t s = 0; s < r.longs.size(); ++s) out[i].sh.sarr[s].hv = r.longs[s];
            out[i].sh.num = static_cast<int32_t>(r.longs.size());
            out[i].request_query_num = r.query_num;
            out[i].request_hash_num = r.hash_num;
            out[i].response = r.response;
            out[i].in_use = true;
        }
        pqm.GetBuilder().Adopt(out, records.size());
        pqm.MarkBuilt();
    }
};

// Finds the ids it is told for queries that begin with the given shingle; its first answer can
// be a failure.
struct FakeSearcher : darod::ISearcher {
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    oxa::result_t QueryInterface(oxa::iid_t, void**) override { return 0x80004002; }
    oxa::result_t MatchAny(const darod::ShingleVector&, darod::ShingleVector&) override { return darod::kSearchOk; }
    oxa::result_t MatchAtLeast(const darod::ShingleVector& query, uint32_t minimum,
                               darod::ShingleVector& results) override {
        // Recorded before the failure check, so a failed request shows up in the list too, and
        // size 1 means the first one.
        queries.emplace_back(query.begin(), query.end());
        minimums.push_back(minimum);
        if (fail_first && queries.size() == 1) return 0x80000001;
        for (const auto& [first, id] : answers)
            if (!query.empty() && query[0] == first) results.append(id, 1);
        return darod::kSearchOk;
    }
    std::vector<std::pair<uint32_t, uint32_t>> answers;  // first shingle -> id
    bool fail_first = false;
    std::vector<std::vector<uint32_t>> queries;
    std::vector<uint32_t> minimums;
};

class ChecksumTest : public ::testing::Test {
protected:
    ChecksumTest() { words_.Interface(kCodepageInterfaceId, normaliser_.as_registered()); }

    // The default interpreter is a non-null address that must not be followed. A test that would
    // reach the message's content has to install records first, so that no build is needed.
    TestPQM Make(darod::ISearcher* searcher = nullptr, void* interpreter = reinterpret_cast<void*>(1)) {
        return TestPQM(words_.get(), &allocator_, static_cast<ContentInterpreter*>(interpreter), 0, 1, 1, 0, 500, 0,
                       searcher);
    }

    MediaContext media_;
    const VEXAllocator* allocator_ = media_.alloc();
    Recorder recorder_;
    vextest::WordNormaliser normaliser_;
    vextest::ContextBuilder words_;
    vextest::LogCapture capture_;
};

TEST_F(ChecksumTest, AnswerWordGivesMatchAndWeight) {
    TestPQM pqm = Make();
    EXPECT_FALSE(pqm.PQMMatch(0));
    EXPECT_TRUE(capture_.Contains("PQMMatch: PQM query wrong state: 0 instead 3."));
    EXPECT_EQ(pqm.PQMSpamWeight(), 0u);

    // The high byte picks the type that matches: 03 goes with type 0, 02 with 1, 01 with 2 and 04
    // with 3. With high byte 03 the low byte is the weight, so 0x0350 weighs 80; a match there
    // needs 100, and 0x0365, which is 101, counts as 0.
    struct Case {
        uint16_t answer;
        unsigned type;
        bool match;
        unsigned weight;
    } cases[] = {
        {0x0364, 0, true, 100}, {0x0365, 0, false, 0}, {0x0350, 0, false, 80}, {0x0100, 2, true, 0},
        {0x0200, 1, true, 0},   {0x0400, 3, true, 0},  {0x0400, 2, false, 0}, {0x0564, 0, false, 0},
    };
    pqm.answer_state = 3;
    for (const Case& c : cases) {
        pqm.answer = c.answer;
        EXPECT_EQ(pqm.PQMMatch(c.type), c.match) << std::hex << c.answer;
        EXPECT_EQ(pqm.PQMSpamWeight(), c.weight) << std::hex << c.answer;
    }
    EXPECT_TRUE(capture_.Contains("PQMMatch: PQM query result is 00000564 ()."));
}

TEST_F(ChecksumTest, FixedAnswersAndQueries) {
    TestPQM pqm = Make();
    pqm.query(0).status = 5;
    pqm.query(7).status = 7;
    // Number 8 is answered from slot 0, while 7 is still its own slot.
    EXPECT_EQ(pqm.PQM2GetQuery(8).status, 5);
    EXPECT_EQ(pqm.PQM2GetQuery(7).status, 7);
    EXPECT_EQ(pqm.SetPqm1Enabled(false), 0u);
    EXPECT_EQ(pqm.SetPqm2Enabled(false), 0u);
    // Both setters answered 0, yet the switches remain on.
    EXPECT_TRUE(pqm.IsPqm1Enabled() && pqm.IsPqm2Enabled());
    EXPECT_EQ(pqm.CallPQM(), 0u);
    EXPECT_TRUE(pqm.PQMSendNotify(1, 2));
    EXPECT_EQ(pqm.FillPqm2Attr(), 22u);
    EXPECT_TRUE(pqm.UseCloudVerdict());
    EXPECT_FALSE(pqm.UseCloudNotification());

    VEXCheckSettings settings{};
    settings.use_cloud_verdict = 1;
    settings.use_cloud_notification = 1;
    // The verdict switch is on, but with transport type 1 the verdict stays unused; type 2 below
    // turns both uses on.
    settings.cloud_transport_type = 1;
    settings.cloud_verdict_timeout_in_ms = 900;
    pqm.answer_state = 3;
    pqm.ResetForRecheck(&settings);
    EXPECT_FALSE(pqm.UseCloudVerdict());
    EXPECT_EQ(pqm.answer_state, 0u);
    EXPECT_EQ(pqm.PQM2GetQuery(7).status, 0);
    EXPECT_EQ(pqm.GetCloudVerdictTimeout(), 900u);
    settings.cloud_transport_type = 2;
    pqm.ResetForRecheck(&settings);
    EXPECT_TRUE(pqm.UseCloudVerdict() && pqm.UseCloudNotification());
}

TEST_F(ChecksumTest, ConstructionNeedsAllocatorAndContext) {
    const VEXAllocator* none = nullptr;
    for (int which = 0; which < 3; ++which) {
        // Passes 0 and 1 expect the same message, so the text left from the first would satisfy
        // the second if it weren't cleared.
        capture_.Clear();
        try {
            TestPQM pqm(which == 2 ? nullptr : media_.context(), which == 0 ? nullptr : which == 1 ? &none : &allocator_,
                        nullptr, 0, 0, 0, 0, 0, 0, nullptr);
            ADD_FAILURE() << which;
        } catch (const VEXErrorException& e) {
            EXPECT_EQ(e.code, 20);
        }
        EXPECT_TRUE(capture_.Contains(which == 2 ? "PQMCheckContext: null context" : "PQMCheckContext: null allocator"));
    }
}

TEST_F(ChecksumTest, MatchAtLeastShinglesBuildsOnceAndSkipsFailedSearches) {
    recorder_.records = {{{11, 12}}, {{21, 22, 23}}};
    FakeSearcher searcher;
    searcher.fail_first = true;
    // The first search, for 11, fails and its id 5 is lost; the second, for 21, yields 7. The id
    // is therefore found only if the loop goes on past the failure.
    searcher.answers = {{11, 5}, {21, 7}};
    TestPQM pqm = Make(&searcher);
    recorder_.Install(pqm);

    bool found = true;
    EXPECT_EQ(pqm.MatchAtLeastShingles(2, 7, &found), 0u);
    EXPECT_TRUE(found);
    EXPECT_TRUE(capture_.Contains("MatchAtLeastShingles: can't perform search request"));
    EXPECT_EQ(searcher.queries, (std::vector<std::vector<uint32_t>>{{11, 12}, {21, 22, 23}}));
    EXPECT_EQ(searcher.minimums, (std::vector<uint32_t>{2, 2}));

    // Both searches now succeed with ids 5 and 7, so 99 is absent and found, true until here, has
    // to be cleared.
    EXPECT_EQ(pqm.MatchAtLeastShingles(2, 99, &found), 0u);
    EXPECT_FALSE(found);
    EXPECT_EQ(pqm.GetBuiltShingles().mShinglesCount, 2u);

    TestPQM without = Make();
    EXPECT_EQ(without.MatchAtLeastShingles(1, 1, &found), 0u);
    EXPECT_TRUE(capture_.Contains("MatchAtLeastShingles: no shingles request interface provided"));
}

TEST_F(ChecksumTest, BuildFailuresComeBackAsTheyCame) {
    FakeSearcher searcher;
    // No interpreter and no records: a build is needed and can't be done. Both calls return its
    // 22, and found is cleared.
    TestPQM pqm = Make(&searcher, nullptr);
    bool found = true;
    EXPECT_EQ(pqm.MatchAtLeastShingles(1, 1, &found), 22u);
    EXPECT_FALSE(found);
    EXPECT_TRUE(capture_.Contains("MatchAtLeastShingles: can't make shingles from mime,error code =22"));
    EXPECT_EQ(pqm.PQMMakeShinglesFromMIME(0), 22u);
    EXPECT_TRUE(capture_.Contains("PQMMakeShinglesFromMIME: CI wasn't initialized"));
}

TEST_F(ChecksumTest, ShortShingleDistanceIndexesOnlyWhatExists) {
    const PQMResponse response{"the response text of the service", 32};
    const PQMResponse empty{"", 0};
    // Only the first record is expected to answer. The next two have a response, but under numbers
    // 9 and 11 that must find nothing; the last two have an empty text and no response at all.
    recorder_.records = {{{1}, 1, 2, &response}, {{1}, 9, 0, &response}, {{1}, 0, 11, &response},
                         {{1}, 3, 3, &empty},    {{1}, 4, 4, nullptr}};
    TestPQM pqm = Make();
    recorder_.Install(pqm);

    // The response's short shingles as the builder makes them, as the first hashes of the query;
    // its hash count is capped at 100, and the zeros behind them never match.
    shingles fresh{};
    fresh.num_max = 100;
    fresh.type = SHORT_CHUNKS;
    const int made = MakeShinglesFromText(allocator_, words_.get(), response.text, response.length, 0, &fresh);
    ASSERT_GT(made, 0);
    for (int i = 0; i < made; ++i) pqm.query(1).hset[2].hashes[i] = fresh.sarr[i].hv;
    FreeShinglesData(allocator_, &fresh);
    pqm.query(1).hset[2].hh.nh = 255;

    EXPECT_EQ(pqm.PQMIndexInDBForResponse(1, 2), 0);
    EXPECT_EQ(pqm.PQMIndexInDBForResponse(4, 4), -1);
    // Each of the 100 hashes without a partner costs 1000: with 10 shingles made, 90 are left and
    // the distance is 90000. No match at all gives 100000.
    EXPECT_EQ(pqm.PQMShortShinglesDistanceForResponse(1, 2), static_cast<size_t>((100 - made) * 1000));
    EXPECT_EQ(pqm.GetBuiltShingles().mPqm2Shingles[0].shs.num, made);

    struct Case {
        size_t query, hash;
    } none[] = {{9, 0}, {0, 11}, {3, 3}, {4, 4}, {6, 6}};
    for (const Case& c : none) EXPECT_EQ(pqm.PQMShortShinglesDistanceForResponse(c.query, c.hash), 100000u);
    // The same pair answered above; with the normaliser failing it must give 100000, although the
    // short shingles of that record were made before.
    normaliser_.fail = true;
    EXPECT_EQ(pqm.PQMShortShinglesDistanceForResponse(1, 2), 100000u);
}

}  // namespace
