#pragma once

// The older generation's checksum sub-context: the checksum library found by its interface id in
// the library context does the exchange with the servers, first generation over "pqm.map" and
// second generation over "pqm2.map". Without the library every operation answers as the newer
// engine's fixed answers do. The library is reached by the slots of its interface object only.

#include <cstdint>

#include "PQMCheckContext.h"
#include "pqm/pqm2_client.h"
#include "pqm/pqm_map_file.h"  // PqmResolverContext
#include "pqm/pqm_vocabulary.h"  // the request kinds

class PqmClient;

class OlderPQMCheckContext : public PQMCheckContext {
public:
    using PQMCheckContext::PQMCheckContext;
    ~OlderPQMCheckContext() override;

    // QUERY of the direct records; 1 with the answer noted (state 3), 0 otherwise.
    unsigned CallPQM() override;
    bool PQMSendNotify(unsigned value, int timeout_ms) override;
    unsigned PQM2ProtocolVersion() override;

    // The request of the message's checksums by kind: 2 QUERY, 3 REPORT (of the answer), 4 DEL;
    // the client's result, or 0 without the library.
    int QueryServers(int kind);

    // The hash sets split into requests (at most MAX_HASHES_SETS pairs and MAX_QUERIES requests),
    // sent, and the answers taken into the queries PQM2GetQuery reads; the replies taken, -1 on a
    // failure, 0 without the library.
    int QueryHashSets(const Pqm2SetPair* pairs, int count, int timeout_ms);
    // The cloud path: the request of the sets into a buffer of kCloudRequestSize bytes (its
    // length, 0 on failure), and a reply taken from a cloud response into query `index`.
    static constexpr size_t kCloudRequestSize = 512;
    int BuildCloudRequest(const Pqm2SetPair* pairs, int count, uint8_t* buffer,
                          const Pqm2RequestAttributes* attributes = nullptr);
    int ParseCloudReply(unsigned index, const uint8_t* packet, size_t length);

    // The message's hash sets, as the engine made them, for the cloud transport client; they must
    // outlive the check.
    void SetHashSets(const Pqm2SetPair* pairs, int count);
    // What the cloud transport client asks: the held sets split into requests as QueryHashSets
    // splits them (their number), the packet of request `index` (BuildCloudRequest), and a
    // response blob taken into query `index`.
    int FillCloudRequestData();
    int AppendCloudRequestData(unsigned index, const Pqm2RequestAttributes* attributes, uint8_t* buffer);
    void OnCloudResponse(unsigned index, const uint8_t* packet, size_t length);

private:
    struct RequestRange {
        int first;
        int count;
    };

    PluginInterface* Library();
    PqmClient* Client();
    pqm2_client_t* Record(bool with_socket);
    // At most MAX_QUERIES requests of at most MAX_HASHES_SETS pairs each; their number.
    int SplitIntoRequests(PluginInterface* library, const Pqm2SetPair* pairs, int count,
                          RequestRange* requests);

    PqmClient* client_ = nullptr;
    bool info_sent_ = false;
    pqm2_client_t* record_ = nullptr;
    bool record_ready_ = false;
    PqmResolverContext resolver_{};
    const Pqm2SetPair* hash_sets_ = nullptr;
    int hash_set_count_ = 0;
    RequestRange cloud_requests_[MAX_QUERIES] = {};
    int cloud_request_count_ = 0;
};
