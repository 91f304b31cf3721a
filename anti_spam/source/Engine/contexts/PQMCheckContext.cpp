/*
 * Answers the rules' questions about one message from its PQM queries and shingles. The shingles
 * are built once, on demand, by builder_ from the content interpreter, and then serve both the
 * search through searcher_ and the lookup of responses by query and hash number. PQMMatch and
 * PQMSpamWeight decode the answer, which counts only while answer_state is kAnswered.
 * ResetForRecheck clears the request state for another pass and keeps the shingles.
 */
#include "PQMCheckContext.h"

#include <cstring>
#include <exception>

#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "oxa_engine_rt/shingles_searcher.h"
#include "tolua/tolua.h"

namespace {

// In any other state PQMMatch gives false and PQMSpamWeight gives 0, whatever answer holds.
constexpr uint32_t kAnswered = 3;

// Runs in the initializer list, before the constructor's body can refuse a null, so it has to
// accept a null pointer itself.
const VEXAllocator* AllocatorOf(const VEXAllocator* const* allocator) {
    return allocator != nullptr ? *allocator : nullptr;
}

}  // namespace

// Each cloud option needs the general switch as well: cloud_enabled 0 with use_cloud_verdict 1
// leaves the verdict off.
PQMCheckContext::PQMCheckContext(const dynamic_context_t* context, const VEXAllocator* const* allocator,
                                 ContentInterpreter* interpreter, uint64_t further_value, uint32_t cloud_enabled,
                                 uint32_t use_cloud_verdict, uint32_t use_cloud_notification,
                                 uint32_t cloud_verdict_timeout_ms, uint64_t, darod::ISearcher* searcher)
    : builder_(AllocatorOf(allocator), context),
      context_(context),
      cloud_verdict_timeout_ms_(cloud_verdict_timeout_ms),
      use_cloud_notification_(cloud_enabled != 0 && use_cloud_notification != 0),
      use_cloud_verdict_(cloud_enabled != 0 && use_cloud_verdict != 0),
      allocator_(AllocatorOf(allocator)),
      further_value_(further_value),
      interpreter_(interpreter),
      searcher_(searcher) {
    // The builder is a member: leaving by the exception destroys it.
    if (allocator_ == nullptr) {
        vex_log_error("%hs: null allocator", "PQMCheckContext");
        throw VEXErrorException(VEX_ERROR_PQM_INIT);
    }
    if (context_ == nullptr) {
        vex_log_error("%hs: null context", "PQMCheckContext");
        throw VEXErrorException(VEX_ERROR_PQM_INIT);
    }
}

PQMCheckContext::~PQMCheckContext() = default;

void PQMCheckContext::ResetForRecheck(const VEXCheckSettings* settings) {
    // Without settings the cloud options keep their values. With them, an option is on only if it
    // is exactly 1 and the transport type is exactly 2.
    if (settings != nullptr) {
        use_cloud_verdict_ = settings->use_cloud_verdict == 1 && settings->cloud_transport_type == 2;
        use_cloud_notification_ = settings->use_cloud_notification == 1 && settings->cloud_transport_type == 2;
        cloud_verdict_timeout_ms_ = settings->cloud_verdict_timeout_in_ms;
    }
    // Clearing answer_state is enough to retire the old answer, because its readers test the state
    // first. shingles_built_ is not reset, so a recheck reuses the shingles.
    request_count = 0;
    answer_state = 0;
    answer_state_v2 = 0;
    request_counter_ = 0;
    std::memset(static_cast<void*>(queries_), 0, sizeof(queries_));
}

unsigned PQMCheckContext::PQMMakeShinglesFromMIME(unsigned mode) {
    // After the first success the mode no longer matters. The flag is set on success only, so a
    // failed build is tried again by the next call.
    if (shingles_built_) return VEX_OK;
    if (interpreter_ == nullptr) {
        vex_log_debug("%hs: CI wasn't initialized", "PQMMakeShinglesFromMIME");
        return VEX_ERROR_PQM;
    }
    timer.RaiseIfExpired();
    builder_.SetContentInterpreter(interpreter_);
    if (const int rc = builder_.PQMMakeShinglesFromMIME(mode, static_cast<int64_t>(min_long_shingles_)); rc != VEX_OK)
        return static_cast<unsigned>(rc);
    shingles_built_ = true;
    // Building can take long, so the time limit is tested again. The flag is already set, and an
    // expiry here does not throw away the finished shingles.
    timer.RaiseIfExpired();
    return VEX_OK;
}

// The answer has a class above its low byte and a value in it. For 0x0364 the class is 3 and the
// value 100, which matches type 0; 0x0363 has the value 99 and matches no type.
bool PQMCheckContext::PQMMatch(unsigned type) {
    if (answer_state != kAnswered) {
        vex_log_debug("%hs: PQM query wrong state: %u instead %u.", "PQMMatch", answer_state, kAnswered);
        return false;
    }
    vex_log_debug("%hs: PQM query result is %08X (%hs).", "PQMMatch", static_cast<unsigned>(answer), answer_text);
    const unsigned value = answer & 0xFF;
    switch (answer >> 8) {
        case 1:
            return type == 2;
        case 2:
            return type == 1;
        case 3:
            return type == 0 && value == 100;
        case 4:
            return type == 3;
        default:
            return false;
    }
}

// Uses class 3 answers only: 0x0332 gives 50, while 0x03C8 gives 0 because its value 200 is above
// 100.
unsigned PQMCheckContext::PQMSpamWeight() {
    if (answer_state != kAnswered || (answer >> 8) != 3) return 0;
    const unsigned value = answer & 0xFF;
    return value <= 100 ? value : 0;
}

// An index out of range gives the first query, so the array is not read past its end.
query_res_t PQMCheckContext::PQM2GetQuery(unsigned index) { return queries_[index < MAX_QUERIES ? index : 0]; }

// The first used record with both numbers decides. If it has no response the result is -1, the
// same as for no record, and later records are not tried.
int PQMCheckContext::PQMIndexInDBForResponse(size_t query_number, size_t hash_number) {
    const ShinglesArr built = builder_.GetShingles();
    for (size_t i = 0; i < built.mShinglesCount; ++i) {
        const PQM2_shingles& record = built.mPqm2Shingles[i];
        if (record.in_use && record.request_query_num == query_number && record.request_hash_num == hash_number)
            return record.response != nullptr ? static_cast<int>(i) : -1;
    }
    return -1;
}

size_t PQMCheckContext::PQMShortShinglesDistanceForResponse(size_t query_number, size_t hash_number) {
    // The numbers come from records the rules can write: they index nothing unchecked.
    if (query_number >= MAX_QUERIES || hash_number >= MAX_HASHES_SETS) return kPQMNoDistance;
    const int index = PQMIndexInDBForResponse(query_number, hash_number);
    if (index < 0) return kPQMNoDistance;
    PQM2_shingles& record = builder_.GetShingles().mPqm2Shingles[index];
    const PQMResponse* response = record.response;
    if (response == nullptr || response->text == nullptr || response->length == 0) return kPQMNoDistance;

    shingles fresh;
    // Zeroed so that the release below is well defined even if no shingles were made.
    std::memset(&fresh, 0, sizeof(fresh));
    fresh.num_max = 100;
    fresh.type = SHORT_CHUNKS;
    fresh.version = 0;
    const int count = MakeShinglesFromText(allocator_, context_, response->text, response->length, 0, &fresh);
    // The upper bound equals num_max. A count outside 1 to 100 frees the new shingles and leaves
    // the record's old ones as they were.
    if (count < 1 || count > 100) {
        FreeShinglesData(allocator_, &fresh);
        return kPQMNoDistance;
    }
    // The old shingles are released before being overwritten. The record then owns the buffers of
    // fresh, so fresh must not be freed after this.
    FreeShinglesData(allocator_, &record.shs);
    record.shs = fresh;
    if (record.shs.num <= 0) return kPQMNoDistance;
    const hashes_set_t& set = queries_[query_number].hset[hash_number];
    // Limits the stored count to the array's capacity, so the comparison reads no hashes beyond
    // it.
    const size_t hashes = set.hh.nh < MAX_HASHES ? set.hh.nh : MAX_HASHES;
    return ShortShinglesDistance(&record.shs, set.hashes, hashes);
}

// The result is false unless a search returns record_id, also on errors. A missing searcher is
// reported as VEX_OK, so the code alone does not tell whether a search took place.
unsigned PQMCheckContext::MatchAtLeastShingles(int minimum_count, unsigned record_id, bool* found) {
    bool dummy = false;
    bool& result = found != nullptr ? *found : dummy;
    result = false;
    if (searcher_ == nullptr) {
        vex_log_info("%hs: no shingles request interface provided", "MatchAtLeastShingles");
        return VEX_OK;
    }
    try {
        if (const unsigned rc = PQMMakeShinglesFromMIME(0); rc != VEX_OK) {
            vex_log_error("%hs: can't make shingles from mime,error code =%d", "MatchAtLeastShingles",
                          static_cast<int>(rc));
            return rc;
        }
        const ShinglesArr built = builder_.GetShingles();
        for (size_t i = 0; i < built.mShinglesCount; ++i) {
            const shingles& longs = built.mPqm2Shingles[i].sh;
            // Each query holds the long shingles of one record, so the minimum applies to every
            // record separately and counts are not added up across records.
            darod::ShingleVector query;
            for (int32_t s = 0; s < longs.num && longs.sarr != nullptr; ++s) query.append(longs.sarr[s].hv, 1);
            darod::ShingleVector ids;
            const auto rc = static_cast<int32_t>(
                searcher_->MatchAtLeast(query, static_cast<uint32_t>(minimum_count), ids));
            // A failed search skips this record only; a later one can still give the match.
            if (rc < 0) {
                vex_log_warning("%hs: can't perform search request", "MatchAtLeastShingles");
                continue;
            }
            for (const uint32_t id : ids) {
                if (id == record_id) {
                    result = true;
                    return VEX_OK;
                }
            }
        }
        return VEX_OK;
    } catch (const tolua::Timeout&) {
        // This handler has to stand before the general ones, which would turn the timeout into an
        // ordinary error code.
        throw;  // the binding turns it into the rules' "timeout"
    } catch (const VEXErrorException& e) {
        vex_log_error("%hs: vex exception caught(%hs)", "MatchAtLeastShingles", e.what());
        return static_cast<unsigned>(e.code);
    } catch (const std::exception& e) {
        vex_log_error("%hs: std exception caught(%hs)", "MatchAtLeastShingles", e.what());
    } catch (...) {
        vex_log_error("%hs: unknown exception caught", "MatchAtLeastShingles");
    }
    // Reached after a standard or unknown exception, neither of which has an engine code to
    // return.
    return VEX_ERROR_UNSPECIFIED;
}
