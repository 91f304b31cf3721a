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
constexpr size_t kCloudRequestSize = 512;

int TimeoutOf(uint32_t configured) { return configured != 0 ? static_cast<int>(configured) : kPqmDefaultTimeoutMs; }

}  // namespace

OlderPQMCheckContext::~OlderPQMCheckContext() {
    PluginInterface* library = Library();
    if (library != nullptr && client_ != nullptr) CallSlot<void>(library, kPqmClientDestroy, client_);
    if (record_ != nullptr) {
        if (record_ready_ && library != nullptr) CallSlot<void>(library, kPqm2Close, record_);
        VEXFree(allocator_, record_);
    }
}

PluginInterface* OlderPQMCheckContext::Library() {
    PluginInterface* library = FindContextInterface(context_, kPqmLibraryInterfaceId);
    if (library == nullptr) vex_log_debug("%hs: no checksum library, the fixed answer is given", "PQMCheckContext");
    return library;
}

PqmClient* OlderPQMCheckContext::Client() {
    if (client_ != nullptr) return client_;
    PluginInterface* library = Library();
    if (library == nullptr) return nullptr;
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
        info_sent_ = true;
        client->SendInfo(kInfoVersion, TimeoutOf(cloud_verdict_timeout_ms_));
    }
    uint16_t value = 0;
    const int result = client->Query(reinterpret_cast<const uint8_t*>(direct_queries),
                                     static_cast<int>(direct_query_count), &value,
                                     TimeoutOf(cloud_verdict_timeout_ms_));
    ++request_count;
    if (result != 1 || CallSlot<int>(library, kPqmIsValidVerdict, value) == 0) return 0;
    char text[kVerdictTextSize] = {};
    CallSlot<char*>(library, kPqmVerdictText, value, text, sizeof text);
    answer = value;
    answer_state = kAnswered;
    std::snprintf(answer_text, sizeof answer_text, "%s", text);
    return 1;
}

bool OlderPQMCheckContext::PQMSendNotify(unsigned value, int timeout_ms) {
    if (Library() == nullptr) return PQMCheckContext::PQMSendNotify(value, timeout_ms);
    PqmClient* client = Client();
    if (client == nullptr || direct_query_count == 0) return false;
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
    record_->flags = with_socket ? 0 : kPqm2NoSocket;
    if (CallSlot<int>(library, kPqm2Init, record_) != 0) {
        vex_log_error("%hs: %hs", "PQMCheckContext", record_->error);
        return nullptr;
    }
    record_ready_ = true;
    return record_;
}

int OlderPQMCheckContext::QueryHashSets(const Pqm2SetPair* pairs, int count, int timeout_ms) {
    pqm2_client_t* record = Record(true);
    if (record == nullptr) return Library() == nullptr ? 0 : -1;
    PluginInterface* library = Library();
    if (count > static_cast<int>(MAX_HASHES_SETS * MAX_QUERIES)) count = MAX_HASHES_SETS * MAX_QUERIES;
    int first = 0;
    int requests = 0;
    while (first < count && requests < static_cast<int>(MAX_QUERIES)) {
        int size = 0;
        int taken = 0;
        while (first + taken < count && taken < static_cast<int>(MAX_HASHES_SETS)) {
            const Pqm2SetPair& pair = pairs[first + taken];
            if (CallSlot<int>(library, kPqm2AddSetSize, &size, static_cast<int>(pair.major.hh.nh)) == 0) break;
            if (pair.expanding.hh.nh != 0 &&
                CallSlot<int>(library, kPqm2AddSetSize, &size, static_cast<int>(pair.expanding.hh.nh)) == 0)
                break;
            ++taken;
        }
        if (taken == 0) break;  // a pair that fits no request alone
        if (CallSlot<int>(library, kPqm2Send, record, uint8_t{1}, pairs + first, taken,
                             static_cast<const Pqm2RequestAttributes*>(nullptr)) < 0) {
            vex_log_error("%hs: %hs", "PQMCheckContext", record->error);
            break;
        }
        first += taken;
        ++requests;
    }
    std::memset(static_cast<void*>(queries_), 0, sizeof queries_);
    const int replies = CallSlot<int>(library, kPqm2Receive, record, queries_, static_cast<int>(MAX_QUERIES),
                                         timeout_ms);
    if (replies < 0) vex_log_error("%hs: %hs", "PQMCheckContext", record->error);
    return replies;
}

int OlderPQMCheckContext::BuildCloudRequest(const Pqm2SetPair* pairs, int count, uint8_t* buffer) {
    pqm2_client_t* record = Record(false);
    if (record == nullptr) return 0;
    return CallSlot<int>(Library(), kPqm2BuildRequest, record, uint8_t{1}, pairs, count,
                            static_cast<const Pqm2RequestAttributes*>(nullptr), buffer, kCloudRequestSize) &
           0xFFFF;
}

int OlderPQMCheckContext::ParseCloudReply(unsigned index, const uint8_t* packet, size_t length) {
    pqm2_client_t* record = Record(false);
    if (record == nullptr || index >= MAX_QUERIES) return -1;
    return CallSlot<int>(Library(), kPqm2ParseReply, record, &queries_[index], packet, length);
}
