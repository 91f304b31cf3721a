/*
 * Turns checksum records into request datagrams, reads the verdict out of the answer, and creates
 * and frees the client that does so. Record-carrying calls check their arguments, build one body
 * and hand it to the path that chooses a server or, when no answer is expected, to the one that
 * uses the current server. Results share one convention: 1 for an answer, 0 for none in time,
 * negative for a failure. The start time, target and no-reply flag are object state set before
 * each send, so a client can carry only one operation at a time.
 */
#include <arpa/inet.h>

#include <cstring>
#include <new>

#include "DIdavo/vex_log.h"
#include "pqm/pqm_client.h"
#include "pqm/pqm_vocabulary.h"

namespace {

// The datagram bounds every body; larger record sets cannot be packed.
constexpr int kMaxRecords = static_cast<int>((kPqmMaxDatagram - kPqmHeaderSize - kPqmAuthenticatorSize - 5) / 17);

}  // namespace

// Body: [verdict, network order,] the kinds, zero padding to a multiple of 4, the digests.
int PqmClient::Pack(uint8_t operation, const uint8_t* records, int count, const uint16_t* value, PqmReply* reply,
                    int timeout_ms) {
    const bool carries_value = operation == PQM_OP_REPORT || operation == PQM_OP_NOTIFY;
    const size_t lead = carries_value ? 2 : 0;
    if (count > kMaxRecords) return Fail(-1, "cannot pack checksums into the packet");
    // Three records in a report give kinds = 2 + 3 = 5, padded = 8 and length = 8 + 48 = 56. The
    // same three in a query have no verdict, so kinds = 3, padded = 4 and length = 52.
    const size_t kinds = lead + static_cast<size_t>(count);
    const size_t padded = (kinds + 3) / 4 * 4;
    const size_t length = padded + 16 * static_cast<size_t>(count);
    auto* body = static_cast<uint8_t*>(VEXCalloc(allocator_, length));
    if (body == nullptr) return Fail(-1, "cannot pack checksums into the packet");
    if (carries_value) {
        body[0] = static_cast<uint8_t>(*value >> 8);
        body[1] = static_cast<uint8_t>(*value);
    }
    for (int i = 0; i < count; ++i) {
        // A record is one kind byte followed by a 16-byte digest. The body splits them: kinds are
        // packed together after the verdict, digests start at the padded offset in the same order.
        body[lead + i] = records[i * kPqmRecordSize];
        std::memcpy(body + padded + 16 * i, records + i * kPqmRecordSize + 1, 16);
    }
    // The last field is the smallest reply body accepted. Asking for 2 bytes is what lets the
    // callers read reply.body[0] and reply.body[1] after a result of 1.
    const PqmRequest request{operation, body, length, operation == PQM_OP_NOTIFY ? 0u : 2u};
    // Deadlines count from this moment, probes of other servers included, so it must be stamped
    // before either way of sending.
    StartOperation();
    target_ = sockaddr_in{};
    target_.sin_family = AF_INET;
    no_reply_ = operation == PQM_OP_NOTIFY;
    // An operation without a reply goes straight to the current server and never probes. Once its
    // datagram is out the result is -21, not 1.
    const int result = no_reply_ ? SendTo(nullptr, 0, request, reply, timeout_ms, nullptr)
                                 : SendToChosen(request, reply, timeout_ms);
    no_reply_ = false;
    VEXFree(allocator_, body);
    return result;
}

namespace {

// The checks every record-carrying operation shares; 0 to go on.
int CheckRecords(const uint8_t* records, int count) {
    // An empty list is told apart from a bad kind, because only the first gets its own error text
    // in the macro below.
    if (count <= 0) return -14;
    for (int i = 0; i < count; ++i) {
        if (!PqmChecksumKindValid(records[i * kPqmRecordSize])) return -15;
    }
    return 0;
}

}  // namespace

// Returns from the method that uses it, so it must stand before anything that would need
// releasing. The null test comes first because CheckRecords reads the records.
#define PQM_CHECK_RECORDS(records, count)                                                      \
    do {                                                                                       \
        if ((records) == nullptr) return Fail(-1, "invalid pointer to checksums");             \
        const int checked = CheckRecords((records), (count));                                  \
        if (checked == -14) return Fail(-14, "checksums not found");                           \
        if (checked != 0) return checked;                                                      \
    } while (0)

// The first two body bytes are the verdict, high byte first: 0x01 0x2C reads as 300. A null value
// drops the verdict but still reports success, and on failure or timeout *value is left as it was.
int PqmClient::Query(const uint8_t* records, int count, uint16_t* value, int timeout_ms) {
    PQM_CHECK_RECORDS(records, count);
    PqmReply reply{};
    const int result = Pack(PQM_OP_QUERY, records, count, nullptr, &reply, ClampTimeout(timeout_ms));
    if (result <= 0) return result;
    if (reply.operation != PQM_OP_QUERY + kPqmReplyOffset) return Fail(-2, "response operation mismatch");
    if (value != nullptr) *value = static_cast<uint16_t>(reply.body[0] << 8 | reply.body[1]);
    return 1;
}

// Follows the same path as Query with another operation code, and the verdict pointer is optional
// here too.
int PqmClient::Delete(const uint8_t* records, int count, uint16_t* value, int timeout_ms) {
    PQM_CHECK_RECORDS(records, count);
    PqmReply reply{};
    const int result = Pack(PQM_OP_DEL, records, count, nullptr, &reply, ClampTimeout(timeout_ms));
    if (result <= 0) return result;
    if (reply.operation != PQM_OP_DEL + kPqmReplyOffset) return Fail(-2, "response operation mismatch");
    if (value != nullptr) *value = static_cast<uint16_t>(reply.body[0] << 8 | reply.body[1]);
    return 1;
}

// The verdict goes both ways: *value is checked and sent, then overwritten with the one in the
// answer. A caller that needs the reported value afterwards must keep a copy.
int PqmClient::Report(const uint8_t* records, int count, uint16_t* value, int timeout_ms) {
    PQM_CHECK_RECORDS(records, count);
    if (value == nullptr) return Fail(-1, "invalid pointer to verdict");
    if (!PqmIsReportableVerdict(*value)) return Fail(-13, "bad reported value, %d", *value);
    PqmReply reply{};
    const int result = Pack(PQM_OP_REPORT, records, count, value, &reply, ClampTimeout(timeout_ms));
    if (result <= 0) return result;
    if (reply.operation != PQM_OP_REPORT + kPqmReplyOffset) return Fail(-2, "response operation mismatch");
    *value = static_cast<uint16_t>(reply.body[0] << 8 | reply.body[1]);
    return 1;
}

int PqmClient::Notify(const uint8_t* records, int count, const uint16_t* value, int timeout_ms) {
    PQM_CHECK_RECORDS(records, count);
    if (value == nullptr) return Fail(-1, "invalid pointer to verdict");
    // Only the low byte is limited, to 0..100. 0x0164 passes because its low byte is 100, while
    // 0x0065 is refused because its low byte is 101.
    if ((*value & 0xFF) > 100) return Fail(-13, "bad reported value, %d", *value);
    PqmReply reply{};
    return Pack(PQM_OP_NOTIFY, records, count, value, &reply, ClampTimeout(timeout_ms));
}

// With a name, only a server listed in the map file under that name and port is reached; a null
// name means the current server. The port is compared with the slot's as stored, so it must be in
// network order.
int PqmClient::Nop(const char* name, uint16_t port, int timeout_ms) {
    StartOperation();
    target_ = sockaddr_in{};
    target_.sin_family = AF_INET;
    PqmReply reply{};
    const PqmRequest request{PQM_OP_NOP, nullptr, 0, 0};
    const int result = SendTo(name, port, request, &reply, ClampTimeout(timeout_ms), nullptr);
    if (result == 1 && reply.operation != PQM_OP_NOP + kPqmReplyOffset) return Fail(-2, "response operation mismatch");
    return result;
}

// Packs per-server statistics into the shape of checksum records, so that they can travel as an
// ordinary notice. The result is therefore that of Notify.
int PqmClient::SendInfo(uint16_t version, int timeout_ms) {
    if (!map_.Lock(2)) return -1;
    if (!map_.IsValid()) return Done(Fail(-3, "invalid map file"));
    const int n = ServersNumber();
    if (n == 0) return Done(Fail(-4, "PQM servers not found"));
    uint8_t records[kPqmMaxInfoRecords * kPqmRecordSize] = {};
    // Servers beyond the record limit are left out, which keeps the writes inside the array.
    const int count = n < kPqmMaxInfoRecords ? n : kPqmMaxInfoRecords;
    const PqmMapHeader* h = map_.header();
    for (int i = 0; i < count; ++i) {
        uint8_t* r = records + i * kPqmRecordSize;
        const PqmServerSlot& slot = h->slots[i];
        const auto* address = reinterpret_cast<const uint8_t*>(&slot.address);
        // Counters travel in network order. With the kind, two version bytes and two address bytes
        // they fill the 17-byte record: 1 + 2 + 2 + 12.
        const uint32_t fields[3] = {htonl(slot.stat_start), htonl(slot.sent), htonl(slot.retransmissions)};
        r[0] = PQM_CK_INFO2;
        r[1] = static_cast<uint8_t>(version >> 8);
        r[2] = static_cast<uint8_t>(version);
        r[3] = address[0];
        // Only the first and last octets of the address are sent, taken as they lie in memory,
        // which is network order.
        r[4] = address[3];
        std::memcpy(r + 5, fields, sizeof fields);
    }
    // The slots have been copied by now. Sending takes the lock again for itself.
    map_.Unlock();
    const uint16_t none = 0;
    return Notify(records, count, &none, timeout_ms);
}

// Returns a ready client or null, never a half-built one. The caller must release it with
// pqm_client_free, since the memory comes from the given allocator and not from new.
PqmClient* pqm_client_create(const PqmResolverContext* context, const VEXAllocator* allocator, const char* path) {
    void* memory = VEXMalloc(allocator, sizeof(PqmClient));
    if (memory == nullptr) {
        vex_log_error("pqm_client_create: couldn't initialize pqm engine: no memory");
        return nullptr;
    }
    auto* client = new (memory) PqmClient();
    if (!client->Construct(context, allocator, path)) {
        // The error text lives inside the client, so it is logged before the object is destroyed.
        vex_log_error("pqm_client_create: failed to map file %s: %hs", path != nullptr ? path : "", client->LastError());
        client->~PqmClient();
        VEXFree(allocator, memory);
        return nullptr;
    }
    return client;
}

int pqm_client_free(PqmClient* client) {
    if (client == nullptr) return 0;
    // The allocator is read out first because it is a member of the object about to be destroyed.
    const VEXAllocator* allocator = client->allocator();
    client->~PqmClient();
    VEXFree(allocator, client);
    return 0;
}
