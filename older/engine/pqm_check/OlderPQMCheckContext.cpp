/*
 * Answers checksum queries through the library registered in the context; where none is found, the
 * overridden queries fall back on the base class. First-generation calls share a client made on
 * first use and work on the direct queries. Second-generation calls share one record, opened with
 * a socket to query servers itself, or without one to build and parse packets that travel inside a
 * cloud request. That cloud route runs in order: SetHashSets, FillCloudRequestData,
 * AppendCloudRequestData for each request, then OnCloudResponse with the same index.
 */
#include "OlderPQMCheckContext.h"

#include <cstdio>
#include <cstring>

#include "DIdavo/vex_log.h"
#include "older_engine/context_interface.h"
#include "pqm/pqm_client.h"
#include "pqm/pqm_library_interface.h"
#include "pqm/pqm_vocabulary.h"

namespace {

constexpr uint32_t kAnswered = 3;
constexpr uint16_t kInfoVersion = 0x0507;
constexpr size_t kVerdictTextSize = 100;

// Zero means nothing was configured and selects the default.
int TimeoutOf(uint32_t configured) { return configured != 0 ? static_cast<int>(configured) : kPqmDefaultTimeoutMs; }

}  // namespace

// Client and record contents are released by the library, so it must still be registered in the
// context at this point. The record's memory comes from this object's allocator and is freed even
// when the library is gone or the record was not initialised.
OlderPQMCheckContext::~OlderPQMCheckContext() {
    PluginInterface* library = Library();
    if (library != nullptr && client_ != nullptr) CallSlot<void>(library, kPqmClientDestroy, client_);
    if (record_ != nullptr) {
        if (record_ready_ && library != nullptr) CallSlot<void>(library, kPqm2Close, record_);
        VEXFree(allocator_, record_);
    }
}

// Looks the library up afresh on each call instead of keeping the pointer.
PluginInterface* OlderPQMCheckContext::Library() {
    PluginInterface* library = FindContextInterface(context_, kPqmLibraryInterfaceId);
    if (library == nullptr) vex_log_debug("%hs: no checksum library, the fixed answer is given", "PQMCheckContext");
    return library;
}

// Creates the client once and keeps it. A failed creation leaves client_ null, so the next call
// tries again.
PqmClient* OlderPQMCheckContext::Client() {
    if (client_ != nullptr) return client_;
    PluginInterface* library = Library();
    if (library == nullptr) return nullptr;
    // The client is given this structure's address, so it sits in a member that outlives the call.
    resolver_ = PqmResolverContext{allocator_, nullptr};
    const char* path = context_->map_file_path_v1 != nullptr ? context_->map_file_path_v1 : "pqm.map";
    client_ = CallSlot<PqmClient*>(library, kPqmClientCreate, static_cast<const PqmResolverContext*>(&resolver_),
                                      allocator_, path);
    if (client_ == nullptr) vex_log_error("%hs: checksum client initialisation failed", "PQMCheckContext");
    return client_;
}

unsigned OlderPQMCheckContext::CallPQM() {
    PluginInterface* library = Library();
    if (library == nullptr) return PQMCheckContext::CallPQM();
    PqmClient* client = Client();
    if (client == nullptr || direct_query_count == 0) return 0;
    if (!info_sent_) {
        // Set before sending, and the outcome is not looked at: the information goes out at most
        // once per object, even if sending fails.
        info_sent_ = true;
        client->SendInfo(kInfoVersion, TimeoutOf(cloud_verdict_timeout_ms_));
    }
    uint16_t value = 0;
    const int result = client->Query(reinterpret_cast<const uint8_t*>(direct_queries),
                                     static_cast<int>(direct_query_count), &value,
                                     TimeoutOf(cloud_verdict_timeout_ms_));
    // Counts queries made, including those that bring no usable verdict.
    ++request_count;
    // The answer fields are written only after a result of 1 with a verdict the library accepts;
    // otherwise they keep their earlier values.
    if (result != 1 || CallSlot<int>(library, kPqmIsValidVerdict, value) == 0) return 0;
    char text[kVerdictTextSize] = {};
    CallSlot<char*>(library, kPqmVerdictText, value, text, sizeof text);
    answer = value;
    answer_state = kAnswered;
    // Cuts the text to the size of answer_text and always ends it with a NUL.
    std::snprintf(answer_text, sizeof answer_text, "%s", text);
    return 1;
}

bool OlderPQMCheckContext::PQMSendNotify(unsigned value, int timeout_ms) {
    if (Library() == nullptr) return PQMCheckContext::PQMSendNotify(value, timeout_ms);
    PqmClient* client = Client();
    if (client == nullptr || direct_query_count == 0) return false;
    // The library takes 16-bit verdicts, so higher bits are dropped: 0x10002 is sent as 2.
    const uint16_t verdict = static_cast<uint16_t>(value);
    return client->Notify(reinterpret_cast<const uint8_t*>(direct_queries), static_cast<int>(direct_query_count),
                          &verdict, timeout_ms) == -21;
}

unsigned OlderPQMCheckContext::PQM2ProtocolVersion() {
    PluginInterface* library = Library();
    if (library == nullptr) return PQMCheckContext::PQM2ProtocolVersion();
    return static_cast<unsigned>(CallSlot<int>(library, kPqmGetPqm2ProtocolVersion));
}

int OlderPQMCheckContext::QueryServers(int kind) {
    if (Library() == nullptr) return PQMCheckContext::QueryServers();
    PqmClient* client = Client();
    if (client == nullptr || direct_query_count == 0) return 0;
    const auto* records = reinterpret_cast<const uint8_t*>(direct_queries);
    const int count = static_cast<int>(direct_query_count);
    const int timeout = TimeoutOf(cloud_verdict_timeout_ms_);
    // A copy, so a value written back by the library does not alter the stored answer.
    uint16_t value = answer;
    switch (kind) {
        case PQM_OP_QUERY:
            return client->Query(records, count, &value, timeout);
        case PQM_OP_REPORT:
            return client->Report(records, count, &value, timeout);
        case PQM_OP_DEL:
            return client->Delete(records, count, &value, timeout);
        default:
            return 0;
    }
}

// Gives the shared record, ready for use, or null. A record opened with a socket also serves
// callers that need none; one opened without is closed and initialised again when a socket is
// asked for.
pqm2_client_t* OlderPQMCheckContext::Record(bool with_socket) {
    PluginInterface* library = Library();
    if (library == nullptr) return nullptr;
    if (record_ready_ && (with_socket ? record_->socket >= 0 : true)) return record_;
    if (record_ == nullptr) {
        record_ = static_cast<pqm2_client_t*>(VEXCalloc(allocator_, sizeof(pqm2_client_t)));
        if (record_ == nullptr) return nullptr;
    } else if (record_ready_) {
        CallSlot<void>(library, kPqm2Close, record_);
        record_ready_ = false;
    }
    const char* path = context_->map_file_path_v2 != nullptr ? context_->map_file_path_v2 : "pqm2.map";
    std::snprintf(record_->path, sizeof record_->path, "%s", path);
    // Path and flags have to be set before the library's init call, which takes nothing but the
    // record.
    record_->flags = with_socket ? 0 : kPqm2NoSocket;
    if (CallSlot<int>(library, kPqm2Init, record_) != 0) {
        vex_log_error("%hs: %hs", "PQMCheckContext", record_->error);
        // The record stays allocated but not ready, so a later call tries init again on the same
        // memory, and the destructor frees it without closing it.
        return nullptr;
    }
    record_ready_ = true;
    return record_;
}

// Packs pairs greedily and in order into ranges of first index and count. If three pairs fit one
// request and there is room for three requests, seven pairs become {0,3}, {3,3} and {6,1}. Pairs
// beyond the request limit are left out.
int OlderPQMCheckContext::SplitIntoRequests(PluginInterface* library, const Pqm2SetPair* pairs, int count,
                                            RequestRange* requests) {
    if (count > static_cast<int>(MAX_HASHES_SETS * MAX_QUERIES)) count = MAX_HASHES_SETS * MAX_QUERIES;
    int first = 0;
    int made = 0;
    while (first < count && made < static_cast<int>(MAX_QUERIES)) {
        // The running size starts again for each request; the library adds to it and returns 0
        // once a set no longer fits.
        int size = 0;
        int taken = 0;
        while (first + taken < count && taken < static_cast<int>(MAX_HASHES_SETS)) {
            const Pqm2SetPair& pair = pairs[first + taken];
            if (CallSlot<int>(library, kPqm2AddSetSize, &size, static_cast<int>(pair.major.hh.nh)) == 0) break;
            // A pair without an expanding hash takes up the space of its major one alone. If the
            // expanding hash does not fit, the whole pair moves to the next request, so the two
            // are not split.
            if (pair.expanding.hh.nh != 0 &&
                CallSlot<int>(library, kPqm2AddSetSize, &size, static_cast<int>(pair.expanding.hh.nh)) == 0)
                break;
            ++taken;
        }
        // Stopping here also leaves out the pairs behind it; going on would loop without
        // advancing.
        if (taken == 0) break;  // a pair that fits no request alone
        requests[made++] = {first, taken};
        first += taken;
    }
    return made;
}

int OlderPQMCheckContext::QueryHashSets(const Pqm2SetPair* pairs, int count, int timeout_ms) {
    pqm2_client_t* record = Record(true);
    // Having no library counts as no replies; a library whose record could not be opened is an
    // error.
    if (record == nullptr) return Library() == nullptr ? 0 : -1;
    PluginInterface* library = Library();
    RequestRange requests[MAX_QUERIES];
    const int made = SplitIntoRequests(library, pairs, count, requests);
    for (int i = 0; i < made; ++i) {
        if (CallSlot<int>(library, kPqm2Send, record, uint8_t{1}, pairs + requests[i].first, requests[i].count,
                          static_cast<const Pqm2RequestAttributes*>(nullptr)) < 0) {
            vex_log_error("%hs: %hs", "PQMCheckContext", record->error);
            // Ends the sending only: replies to requests already sent are still collected below.
            break;
        }
    }
    // Clears results of an earlier round, so that slots without a reply read as zero.
    std::memset(static_cast<void*>(queries_), 0, sizeof queries_);
    const int replies = CallSlot<int>(library, kPqm2Receive, record, queries_, static_cast<int>(MAX_QUERIES),
                                      timeout_ms);
    if (replies < 0) vex_log_error("%hs: %hs", "PQMCheckContext", record->error);
    return replies;
}

int OlderPQMCheckContext::BuildCloudRequest(const Pqm2SetPair* pairs, int count, uint8_t* buffer,
                                            const Pqm2RequestAttributes* attributes) {
    // The packet travels in the caller's request, so no socket is needed.
    pqm2_client_t* record = Record(false);
    if (record == nullptr) return 0;
    // The buffer must hold kCloudRequestSize bytes, the limit given to the library.
    const int length = CallSlot<int>(Library(), kPqm2BuildRequest, record, uint8_t{1}, pairs, count, attributes,
                                     buffer, kCloudRequestSize) &
                       0xFFFF;
    if (length == 0) vex_log_error("%hs: %hs", "PQMCheckContext", record->error);
    return length;
}

int OlderPQMCheckContext::ParseCloudReply(unsigned index, const uint8_t* packet, size_t length) {
    pqm2_client_t* record = Record(false);
    // The index picks the slot in queries_ that receives the reply, so it is checked before the
    // address is formed.
    if (record == nullptr || index >= MAX_QUERIES) return -1;
    return CallSlot<int>(Library(), kPqm2ParseReply, record, &queries_[index], packet, length);
}

// Keeps the pointer without copying, so the pairs must stay alive and unchanged until the last
// AppendCloudRequestData. A null pointer or a count below one is stored as zero sets.
void OlderPQMCheckContext::SetHashSets(const Pqm2SetPair* pairs, int count) {
    hash_sets_ = pairs;
    hash_set_count_ = pairs != nullptr && count > 0 ? count : 0;
    // Ranges made for the previous sets no longer apply; AppendCloudRequestData gives 0 until they
    // are filled again.
    cloud_request_count_ = 0;
}

int OlderPQMCheckContext::FillCloudRequestData() {
    // Reset first, so that the early returns below leave no old ranges in use.
    cloud_request_count_ = 0;
    if (hash_set_count_ == 0) return 0;
    PluginInterface* library = Library();
    if (library == nullptr) return PQMCheckContext::FillCloudRequestData();
    cloud_request_count_ = SplitIntoRequests(library, hash_sets_, hash_set_count_, cloud_requests_);
    return cloud_request_count_;
}

int OlderPQMCheckContext::AppendCloudRequestData(unsigned index, const Pqm2RequestAttributes* attributes,
                                                 uint8_t* buffer) {
    // The count is zero or more, so the cast is exact, and an index without a range writes nothing
    // to the buffer.
    if (index >= static_cast<unsigned>(cloud_request_count_)) return 0;
    const RequestRange& request = cloud_requests_[index];
    return BuildCloudRequest(hash_sets_ + request.first, request.count, buffer, attributes);
}

void OlderPQMCheckContext::OnCloudResponse(unsigned index, const uint8_t* packet, size_t length) {
    // A refused reply is merely logged and leaves the handling of other indexes unaffected.
    if (ParseCloudReply(index, packet, length) != 0)
        vex_log_debug("%hs: checksum reply %u of the cloud response refused", "PQMCheckContext", index);
}
