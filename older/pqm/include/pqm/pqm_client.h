#pragma once

// The first-generation checksum client: asks the cloud checksum servers about the 17-byte checksum
// records of a message over authenticated UDP (QUERY), reports and withdraws them (REPORT, DEL),
// notifies a verdict without waiting (NOTIFY), tests a server (NOP) and sends its statistics
// (SendInfo). The server table, round-trip times, counters and reshuffle state live in the state
// file every client process of the host maps (PqmMapFile).
//
// Replies come from the network and are hostile: a datagram is read into a bounded buffer and
// accepted only from the target, with a good authenticator, the request's transaction header and
// a body long enough for its operation; anything else is counted as dropped. Every failure is a
// result code with its text left for LastError; nothing is thrown. One client serves one thread at
// a time; clients of several processes share the file under its whole-file write lock, which a
// transaction releases only while it waits for a reply.

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>

#include "DIdavo/VEXAllocator.h"
#include "pqm/pqm_map_file.h"

constexpr size_t kPqmRecordSize = 17;  // kind, 16-byte digest
constexpr int kPqmDefaultTimeoutMs = 3000;
constexpr int kPqmMaxTimeoutMs = 12000000;
constexpr uint32_t kPqmRttStays = 4500000;  // µs: a current server at most this slow is kept
constexpr uint32_t kPqmRateSeconds = 900;   // the AUTO level's measuring period
constexpr size_t kPqmHeaderSize = 24;
constexpr size_t kPqmAuthenticatorSize = 16;
// What one datagram may carry: the 16-bit length field and UDP over IPv4 both bound it.
constexpr size_t kPqmMaxDatagram = 65507;
constexpr int kPqmMaxInfoRecords = 6;

struct PqmCounters {
    uint32_t sent, received, retransmissions, dropped, broken, timeouts, errors;
};

// One request's operation code and body; the client adds the headers and the authenticator.
struct PqmRequest {
    uint8_t operation;
    const uint8_t* body;
    size_t body_length;
    size_t reply_body_minimum;  // a shorter reply is not this request's
};

struct PqmReply {
    uint8_t operation;
    uint8_t body[16];  // the leading bytes of the reply body; no reply reads more
    size_t body_length;
};

class PqmClient {
public:
    PqmClient() = default;
    ~PqmClient();
    PqmClient(const PqmClient&) = delete;
    PqmClient& operator=(const PqmClient&) = delete;

    // False when the state file cannot be used (LastError says why) or no socket was made.
    bool Construct(const PqmResolverContext* context, const VEXAllocator* allocator, const char* path);
    const char* LastError() const;

    // 1 and the verdict in host order, 0 without a reply, or a negative code (see the table of
    // codes in LastError's texts). Records: count packed 17-byte records.
    int Query(const uint8_t* records, int count, uint16_t* value, int timeout_ms);
    // *value in: the verdict to report; out: the server's.
    int Report(const uint8_t* records, int count, uint16_t* value, int timeout_ms);
    int Delete(const uint8_t* records, int count, uint16_t* value, int timeout_ms);
    // Port in network order.
    int Nop(const char* name, uint16_t port, int timeout_ms);
    // -21 once sent (nothing is awaited).
    int Notify(const uint8_t* records, int count, const uint16_t* value, int timeout_ms);
    int SendInfo(uint16_t version, int timeout_ms);
    // The number of slots updated, or -3, -4, -20; one line per probed server in text.
    int Reshuffle(int timeout_ms, char* text, size_t size, const PqmResolverContext* context);

    void GetCounters(PqmCounters* out) const { *out = counters_; }
    void PrintCounters(FILE* stream) const;

    // The steps below the operations, reachable for their own tests.
    int Transact(int slot, const PqmRequest& request, PqmReply* reply, int timeout_ms, uint32_t* rtt);
    int SendToChosen(const PqmRequest& request, PqmReply* reply, int timeout_ms);
    int SendTo(const char* name, uint16_t port, const PqmRequest& request, PqmReply* reply, int timeout_ms,
               uint32_t* rtt);
    void UpdatePacketRate();
    void StartOperation();

    PqmMapFile& map_file() { return map_; }
    uint8_t effective_level() const { return level_; }
    uint32_t host_id() const { return host_id_; }
    const VEXAllocator* allocator() const { return allocator_; }

    static int ClampTimeout(int timeout_ms);

private:
    int Fail(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // The slot that statistics go to: s when it is in use and holds the target, else null.
    PqmServerSlot* StatsSlot(int s);
    bool HoldsTarget(const PqmServerSlot& slot) const;
    void TargetSlot(const PqmServerSlot& slot);
    int ServersNumber() const;
    size_t BuildDatagram(const PqmRequest& request, uint32_t operation, uint8_t attempt, uint8_t* out) const;
    bool Authentic(const uint8_t* datagram, size_t length) const;
    void Authenticator(const uint8_t* datagram, size_t length, uint8_t* out) const;
    // The request's lock, taken when not held; released by Done.
    bool Begin();
    int Done(int result);
    int RunChecked();
    int Pack(uint8_t operation, const uint8_t* records, int count, const uint16_t* value, PqmReply* reply,
             int timeout_ms);

    PqmMapFile map_;
    sockaddr_in target_{};
    uint8_t target_version_ = 1;
    uint32_t host_id_ = 0;
    timeval operation_start_{};
    uint8_t level_ = 0;
    bool no_reply_ = false;
    PqmCounters counters_{};
    char error_[128] = {};
    const PqmResolverContext* context_ = nullptr;
    const VEXAllocator* allocator_ = nullptr;
    int socket_ = -1;
};

// C-style forms for hosts that keep a plain pointer: null with an error line when the state file
// cannot be mapped or memory runs out.
PqmClient* pqm_client_create(const PqmResolverContext* context, const VEXAllocator* allocator, const char* path);
int pqm_client_free(PqmClient* client);
