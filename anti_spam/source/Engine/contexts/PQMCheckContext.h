#pragma once

// The checksum-service sub-context of a message check. Its live work is local: shingles of the
// message for the rules, the distance of a response's short shingles to a query's hash set, and
// a search of the local shingles index. The exchange with the service itself is not made here:
// its request, notification and answer operations are fixed answers.

#include <cstdint>

#include "DIdavo/DynamicContext.h"
#include "DIdavo/VEXAllocator.h"
#include "InterpreterAPI.h"
#include "VEXCheckSettings.h"
#include "PQMShingles.h"
#include "pqm/pqm_types.h"

class ContentInterpreter;
namespace darod {
struct ISearcher;
}

// "No comparison" of the short-shingle distance.
constexpr size_t kPQMNoDistance = 100000;

class PQMCheckContext : public virtual InterpreterAPIEx {
public:
    static constexpr size_t kMaxDirectQueries = 32;
    struct DirectQuery {
        uint8_t kind;
        uint8_t digest[16];
    };

    // Throws VEXErrorException (20) without an allocator or a library context.
    PQMCheckContext(const dynamic_context_t* context, const VEXAllocator* const* allocator,
                    ContentInterpreter* interpreter, uint64_t further_value, uint32_t cloud_enabled,
                    uint32_t use_cloud_verdict, uint32_t use_cloud_notification, uint32_t cloud_verdict_timeout_ms,
                    uint64_t unused, darod::ISearcher* searcher);
    virtual ~PQMCheckContext();
    PQMCheckContext(const PQMCheckContext&) = delete;
    PQMCheckContext& operator=(const PQMCheckContext&) = delete;

    // Rule operations.
    unsigned PQMMakeShinglesFromMIME(unsigned mode) override;
    ShinglesArr GetBuiltShingles() override { return builder_.GetShingles(); }
    size_t PQMShortShinglesDistanceForResponse(size_t query_number, size_t hash_number) override;
    int PQMIndexInDBForResponse(size_t query_number, size_t hash_number) override;
    bool PQMSendNotify(unsigned, int) override { return true; }
    unsigned PQMSpamWeight() override;
    bool PQMMatch(unsigned index) override;
    unsigned CallPQM() override { return 0; }
    query_res_t PQM2GetQuery(unsigned index) override;
    unsigned PQM2ProtocolVersion() override { return 0; }
    unsigned SetPqm1Enabled(bool) override { return 0; }
    unsigned SetPqm2Enabled(bool) override { return 0; }
    // Replaced by the message check; here 22.
    virtual unsigned FillPqm2Attr() { return 22; }
    unsigned MatchAtLeastShingles(int minimum_count, unsigned record_id, bool* found) override;

    void ResetForRecheck(const VEXCheckSettings* settings);
    // The cloud exchange is not made by this engine.
    int FillCloudRequestData() { return 0; }
    void AppendCloudRequestData() {}
    void OnCloudResponse() {}
    int QueryServers() { return 0; }

    void SetMinLongShinglesCount(uint64_t count) { min_long_shingles_ = count; }
    uint64_t GetMinLongShinglesCount() const { return min_long_shingles_; }
    bool UseCloudVerdict() const { return use_cloud_verdict_; }
    bool UseCloudNotification() const { return use_cloud_notification_; }
    uint32_t GetCloudVerdictTimeout() const { return cloud_verdict_timeout_ms_; }
    bool IsPqm1Enabled() const { return pqm1_enabled_; }
    bool IsPqm2Enabled() const { return pqm2_enabled_; }
    uint32_t GetRequestCounter() const { return request_counter_; }
    PQMShinglesBuilder& GetBuilder() { return builder_; }

    // Set by the engine around its query: the answer word (class in the high byte, value in the
    // low byte), the answer state (3 answered) and the text logged with the answer.
    uint16_t answer = 0;
    uint32_t answer_state = 0;
    uint32_t answer_state_v2 = 0;
    char answer_text[64] = {};
    DirectQuery direct_queries[kMaxDirectQueries] = {};
    uint32_t direct_query_count = 0;
    uint32_t request_count = 0;

protected:
    bool shingles_built_ = false;
    query_res_t queries_[MAX_QUERIES] = {};
    PQMShinglesBuilder builder_;
    const dynamic_context_t* context_;
    uint64_t min_long_shingles_ = 0;
    uint32_t cloud_verdict_timeout_ms_;
    bool use_cloud_notification_;
    bool use_cloud_verdict_;
    const VEXAllocator* allocator_;
    uint64_t further_value_;
    bool pqm1_enabled_ = true;
    bool pqm2_enabled_ = true;
    ContentInterpreter* interpreter_;
    uint32_t request_counter_ = 0;
    darod::ISearcher* searcher_;
};
