/*
 * Builds hash queries, sends them over UDP to a server picked from the shared map, and collects
 * the replies. Pqm2_init must come first, as it opens the map and the socket. Each successful
 * Pqm2_send fills the next slot of the client, and Pqm2_receive then waits for all slots together,
 * resends where allowed, writes the outcome back to the map and empties the slots. The map is
 * shared with other processes and is used under its file lock, while the slots, key and seed
 * belong to one client record.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "older_engine/md5.h"
#include "pqm/pqm2_client.h"
#include "pqm/pqm_seams.h"
#include "pqm/pqm_vocabulary.h"

namespace {

constexpr size_t kMaxSetsBytes = 496;  // what the sets may reach before the trailer
constexpr uint8_t kResendKind = 1;
// Two resends mean up to three transmissions of one query; the limit also sizes rounds_at in
// Pqm2_receive.
constexpr int kMaxResends = 2;

// The attribute lets the compiler check the arguments from the fourth on against the format.
int Fail(pqm2_client_t* client, int result, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Returns the given result, so a caller can record the text and leave in one statement, with 0 or
// -1 as its own convention demands.
int Fail(pqm2_client_t* client, int result, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(client->error, sizeof client->error, format, args);
    va_end(args);
    return result;
}

Pqm2MapHeader* Map(const pqm2_client_t* client) { return static_cast<Pqm2MapHeader*>(client->mapping); }

// The packet helpers go through memcpy because a packet is a byte array with no alignment promised
// for wider reads.
void Put16(uint8_t* p, uint16_t v) {
    v = htons(v);
    std::memcpy(p, &v, 2);
}
void Put32(uint8_t* p, uint32_t v) {
    v = htonl(v);
    std::memcpy(p, &v, 4);
}
uint16_t Get16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return ntohs(v);
}
uint32_t Get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
}
// Leaves the bytes in wire order, which is enough where two packets are compared for equality.
uint32_t Raw32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

int64_t Micros(const timeval& t) { return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec; }

int64_t NowMicros() {
    timeval now;
    PqmGetSeams().now(&now);
    return Micros(now);
}

uint32_t HostId() {
    const PqmSeams& seams = PqmGetSeams();
    uint32_t id = static_cast<uint32_t>(seams.host_id()) * 319u;
    char name[256] = {};
    if (seams.host_name(name, sizeof name) == 0) {
        const int n = static_cast<int>(strnlen(name, sizeof name));
        // Characters are weighted by position, with the last one weighing 1, the one before 0, and
        // earlier ones negative. For "ab" this adds 97 * 0 + 98 * 1 = 98. The signed char cast
        // gives the same id whether plain char is signed or not.
        for (int i = 0; i < n; ++i) id += static_cast<uint32_t>(static_cast<int>(static_cast<signed char>(name[i])) * (i - n + 2));
    }
    return id ^ static_cast<uint32_t>(seams.process_id());
}

// Resetting the fields makes a second call do nothing. The page count is needed for the munmap
// length, so it is cleared last.
void CloseMap(pqm2_client_t* client) {
    if (client->map_fd >= 0) close(client->map_fd);
    client->map_fd = -1;
    if (client->mapping != nullptr) munmap(client->mapping, static_cast<size_t>(client->pages) * kPqm2Page);
    client->mapping = nullptr;
    client->pages = 0;
}

// A lock of the state file; a record without its descriptor has nothing to lock.
bool LockMap(pqm2_client_t* client, int mode) {
    return client->map_fd < 0 || Pqm2MapFile::Lock(client->map_fd, mode);
}

// Up to 4 sends a server counts as good untested. After that at least two sends must not be marked
// unanswered: with 10 sent, 8 unanswered is good and 9 is not.
bool Good(const Pqm2ServerEntry& entry) { return !(entry.sent > 4 && entry.sent <= entry.unanswered + 1); }

void ResetStats(Pqm2ServerEntry* entry) {
    // A server with nothing but unanswered sends keeps its record, otherwise Good would accept it
    // again at once.
    if (entry->sent <= entry->unanswered) return;
    entry->sent = entry->answers = entry->resends = entry->reserved2 = entry->unanswered = 0;
}

// Writes one set at out; the new running length, or 0 after the error text.
size_t PutSet(pqm2_client_t* client, const hashes_set_t& set, uint32_t hash_flags, int index, const char* which,
              uint8_t* buffer, size_t length, size_t size) {
    // A set takes 8 bytes of head and 4 per hash, so 32 hashes add 136 bytes to the running
    // length.
    const size_t grown = length + 8 + 4 * static_cast<size_t>(set.hh.nh);
    if (grown > size) return Fail(client, 0, "buffer is too small");
    // The hash count must be bounded before the copy below, since the local array has room for
    // MAX_HASHES.
    if (grown > kMaxSetsBytes || set.hh.nh > MAX_HASHES)
        return Fail(client, 0, "too many hashes, set=%d, pkt_len=%zu, (%s) nh=%d", index, grown, which, set.hh.nh);
    uint8_t flags = set.hh.flags;
    // Flags set by the caller win over those of the map; in the map, sorting wins over
    // reshuffling. The reordering works on the local copy, so the caller's set is left alone.
    if (flags == 0) flags = (hash_flags & kPqm2SortHashes) ? 4 : (hash_flags & kPqm2ReshuffleHashes) ? 8 : 0;
    uint32_t hashes[MAX_HASHES];
    std::memcpy(hashes, set.hashes, sizeof(uint32_t) * set.hh.nh);
    if (flags & 4)
        std::sort(hashes, hashes + set.hh.nh);
    else if (flags & 8)
        PqmShuffleHashes(hashes, set.hh.nh, &client->seed);
    uint8_t* p = buffer + length;
    p[0] = set.hh.nh;
    p[1] = flags;
    // Zero in nh_real or ncopies means not given: nh and 1 are sent instead.
    Put16(p + 2, set.hh.nh_real != 0 ? set.hh.nh_real : set.hh.nh);
    Put32(p + 4, set.hh.ncopies != 0 ? set.hh.ncopies : 1);
    for (int i = 0; i < set.hh.nh; ++i) Put32(p + 8 + 4 * i, hashes[i]);
    return grown;
}

// Returns the packet length, or 0 after the error text. When sending, the operation counter of the
// map is advanced, which needs the exclusive lock; otherwise a shared lock is enough and bytes 8
// to 11 stay zero.
int Build(pqm2_client_t* client, bool sending, uint8_t kind, const Pqm2SetPair* pairs, int count,
          const Pqm2RequestAttributes* attributes, uint8_t* buffer, size_t size) {
    client->error[0] = '\0';
    if (count <= 0 || count > static_cast<int>(MAX_HASHES_SETS))
        return Fail(client, 0, "sets number limit has been reached, %d", count);
    if (size < kPqm2Header) return Fail(client, 0, "buffer is too small");
    Pqm2MapHeader* map = Map(client);
    if (map == nullptr) return Fail(client, 0, "pqm2 client not initialized");
    if (!LockMap(client, sending ? 2 : 1)) return Fail(client, 0, "cannot lock map area");
    // Copied on each build, so a changed password takes effect with the next query. Checking
    // replies and resending use this copy without touching the map.
    std::memcpy(client->key, map->password, sizeof client->key);
    std::memset(buffer, 0, kPqm2Header);
    std::memcpy(buffer, &map->sender_id, 4);
    buffer[6] = 2;
    // The number is used up here, even if the query is refused further down.
    if (sending) Put32(buffer + 8, map->operation_number++);
    std::memcpy(buffer + 12, &client->host_id, 4);
    const uint32_t hash_flags = map->hash_flags;
    LockMap(client, 0);
    buffer[16] = kind;
    Put16(buffer + 18, pairs[0].major.sh_ver);
    if (attributes != nullptr) {
        std::memcpy(buffer + 20, attributes->words, sizeof attributes->words);
        // Shifted by one, so an attribute byte of 0 sends the same 1 as having no attributes.
        buffer[40] = static_cast<uint8_t>(attributes->byte + 1);
    } else {
        buffer[40] = 1;
    }
    size_t length = kPqm2Header;
    uint8_t sets = 0;
    for (int i = 0; i < count; ++i) {
        // The major set is required and the expanding one optional. Two pairs of which one has an
        // expanding set give 3 sets in byte 17.
        if (pairs[i].major.hh.nh == 0) return Fail(client, 0, "no hashes");
        length = PutSet(client, pairs[i].major, hash_flags, i, "major", buffer, length, size);
        if (length == 0) return 0;
        ++sets;
        if (pairs[i].expanding.hh.nh == 0) continue;
        length = PutSet(client, pairs[i].expanding, hash_flags, i, "expanding", buffer, length, size);
        if (length == 0) return 0;
        ++sets;
    }
    buffer[17] = sets;
    length += kPqm2Trailer;
    if (length > size) return Fail(client, 0, "buffer is too small");
    // The length has to be in place before the trailer is computed, because the digest covers it.
    Put16(buffer + 4, static_cast<uint16_t>(length));
    Pqm2Trailer(client->key, buffer, length, buffer + length - kPqm2Trailer);
    return static_cast<int>(length);
}

// Checks a reply without matching it to a query; false for anything the format refuses.
bool CheckReply(const pqm2_client_t* client, const uint8_t* packet, size_t length) {
    // The minimum length comes first so that the fixed offsets read below lie inside the packet.
    if (length < 64 || Get16(packet + 4) != length) return false;
    if (packet[6] != 2 || packet[7] > 6) return false;
    if (std::memcmp(packet + 12, &client->host_id, 4) != 0) return false;
    if (packet[16] != 0 && (packet[16] < 128 || packet[16] > 135)) return false;
    if (packet[17] < 1 || packet[17] > MAX_HASHES_SETS) return false;
    uint8_t trailer[kPqm2Trailer];
    // The digest is computed again over the received bytes, leaving out the trailer it is compared
    // with.
    Pqm2Trailer(client->key, packet, length, trailer);
    return std::memcmp(trailer, packet + length - kPqm2Trailer, kPqm2Trailer) == 0;
}

size_t PacketLength(const uint8_t* packet) { return Get16(packet + 4); }

int SendPacket(pqm2_client_t* client, const Pqm2QuerySlot& slot) {
    // The socket does not block, so the wait gives a full send buffer half a second to drain.
    if (PqmGetSeams().wait(client->socket, POLLOUT, 500) <= 0)
        return Fail(client, -1, "send failed: %s", errno != 0 ? strerror(errno) : "socket not writable");
    const ssize_t sent = sendto(client->socket, slot.packet, PacketLength(slot.packet), 0,
                                reinterpret_cast<const sockaddr*>(&slot.address), sizeof slot.address);
    if (sent < 0) return Fail(client, -1, "%s", strerror(errno));
    return 0;
}

// The slot a checked reply answers, or -1. Only the address and port the query went to may
// answer it: the socket is unconnected and takes any sender.
int MatchSlot(const pqm2_client_t* client, const uint8_t* packet, const sockaddr_in& from) {
    const uint32_t operation = Raw32(packet + 8);
    for (int i = 0; i < client->in_flight; ++i) {
        const Pqm2QuerySlot& slot = client->slots[i];
        // The reply carries the attempt it answers in byte 7. It may be an earlier attempt than
        // the latest one sent, but not a later one.
        if (Raw32(slot.packet + 8) != operation || slot.packet[7] < packet[7]) continue;
        if (slot.address.sin_addr.s_addr != from.sin_addr.s_addr || slot.address.sin_port != from.sin_port) continue;
        // A reply with more results than the query had sets is refused.
        return slot.packet[17] < packet[17] ? -1 : i;
    }
    return -1;
}

void MergeSlots(pqm2_client_t* client) {
    Pqm2MapHeader* map = Map(client);
    // If the map cannot be locked, the statistics of this round are dropped and the replies still
    // count.
    if (map == nullptr || !LockMap(client, 2)) return;
    const uint32_t count = std::min<uint32_t>(map->count, kPqm2MaxServers);
    for (int i = 0; i < client->in_flight; ++i) {
        const Pqm2QuerySlot& slot = client->slots[i];
        auto same = [&](const Pqm2ServerEntry& entry) {
            return entry.address == slot.address.sin_addr.s_addr && entry.port == slot.address.sin_port;
        };
        auto merge = [&](Pqm2ServerEntry& entry) {
            // The latest round trip replaces the old one, with no averaging. A slot still at
            // kPqm2RttSilent got no reply.
            entry.rtt = static_cast<uint32_t>(slot.rtt);
            if (static_cast<uint32_t>(slot.rtt) == kPqm2RttSilent) ++entry.unanswered;
            entry.answers += slot.answers;
            entry.resends += slot.resends;
        };
        // Another process may have rewritten the table since the send, so the remembered index
        // counts only if address and port still agree. Otherwise the table is searched, and a
        // server that is gone gets nothing.
        if (slot.server >= 0 && static_cast<uint32_t>(slot.server) < count && same(map->servers[slot.server])) {
            merge(map->servers[slot.server]);
            continue;
        }
        for (uint32_t s = 0; s < count; ++s)
            if (same(map->servers[s])) merge(map->servers[s]);
    }
    LockMap(client, 0);
}

}  // namespace

// MD5 over a 32-byte prefix taken from the key, or the first 16 packet bytes when the key is
// empty, followed by the packet up to its trailer. The length must include the trailer. Those last
// bytes are not read, so out may point at them.
void Pqm2Trailer(const char* key, const uint8_t* packet, size_t length, uint8_t* out) {
    Md5::Context context;
    Md5::Init(&context);
    if (key[0] != '\0')
        Md5::Update(&context, key, 32);
    else
        Md5::Update(&context, packet, 16);
    Md5::Update(&context, packet, static_cast<uint32_t>(length - kPqm2Trailer));
    Md5::Final(out, &context);
}

// The caller fills in path and flags beforehand. An open client must be closed before it comes
// here again, because the old socket, descriptor and mapping are overwritten without being
// released. A failure gives back what was opened.
int Pqm2_init(pqm2_client_t* client) {
    client->protocol_version = 2;
    client->socket = -1;
    client->map_fd = -1;
    client->mapping = nullptr;
    client->path[sizeof client->path - 1] = '\0';
    const int status = Pqm2MapFile::Open(client, client->path);
    if (status < 0)
        return Fail(client, -1, "cannot map configuration file, status=%d, cause -- %s", status, client->open_cause);
    std::memset(client->key, 0, sizeof client->key);
    std::memset(client->slots, 0, sizeof client->slots);
    // With kPqm2NoSocket the client can still build requests and parse replies, while send and
    // receive return -1.
    if (!(client->flags & kPqm2NoSocket)) {
        client->socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (client->socket < 0) {
            const int error = errno;
            CloseMap(client);
            return Fail(client, -1, "socket failed: %d", error);
        }
        // Readiness does not guarantee that a datagram can be read, so a blocking socket could
        // hang Pqm2_receive past its timeout.
        const int flags = fcntl(client->socket, F_GETFL);
        if (flags < 0 || fcntl(client->socket, F_SETFL, flags | O_NONBLOCK) != 0) {
            const int error = errno;
            close(client->socket);
            client->socket = -1;
            CloseMap(client);
            return Fail(client, -1, "cannot set non block flag, errno=%d", error);
        }
    }
    timeval now;
    PqmGetSeams().now(&now);
    client->seed = (static_cast<uint32_t>(now.tv_sec) ^ static_cast<uint32_t>(now.tv_usec) ^
                    static_cast<uint32_t>(PqmGetSeams().process_id())) +
                   static_cast<uint32_t>(client->socket);
    client->host_id = HostId();
    client->in_flight = 0;
    client->error[0] = '\0';
    return 0;
}

void Pqm2_close(pqm2_client_t* client) {
    if (client->socket != -1) close(client->socket);
    client->socket = -1;
    CloseMap(client);
    client->in_flight = 0;
    client->error[0] = '\0';
}

int Pqm2_build_request(pqm2_client_t* client, uint8_t kind, const Pqm2SetPair* pairs, int count,
                       const Pqm2RequestAttributes* attributes, uint8_t* buffer, size_t size) {
    return Build(client, false, kind, pairs, count, attributes, buffer, size);
}

// A size of 0 starts a packet with header and trailer. When the set no longer fits, the size goes
// back to 0 and 0 is returned, so the caller can start a new packet and add the set there.
int Pqm2_add_set_size(int* size, int nh) {
    if (*size == 0) *size = static_cast<int>(kPqm2Header + kPqm2Trailer);
    *size += 8 + 4 * nh;
    if (*size > static_cast<int>(kPqm2MaxPacket)) {
        *size = 0;
        return 0;
    }
    return 1;
}

// Returns the chosen index, or -1 for an empty table. The caller must hold the exclusive lock,
// since current and the statistics are changed. The fastest other server is considered first, and
// random draws follow when that settles nothing.
int Pqm2ChooseServer(Pqm2MapHeader* map, unsigned* seed) {
    const int n = static_cast<int>(std::min<uint32_t>(map->count, kPqm2MaxServers));
    const int c = map->current;
    const bool valid = c >= 0 && c < n;
    if (n == 0) return -1;
    if (valid && n == 1) return c;
    // kFailed also covers having no valid current server. An answering server is at kLevel2 for
    // its first 100 sends and at kLevel1 from then on.
    enum { kFailed, kLevel1, kLevel2, kNeither } state = kFailed;
    if (valid) {
        const Pqm2ServerEntry& current = map->servers[c];
        if (current.rtt < kPqm2RttSilent)
            state = current.sent < 100 ? kLevel2 : kLevel1;
        else if (current.rtt > kPqm2RttSilent)
            state = kNeither;
    }
    int best = -1;
    for (int i = 0; i < n; ++i) {
        // ReadServer leaves rtt at 0, so a server not tried yet ranks ahead of measured ones and
        // soon gets its turn.
        if (i == c || map->servers[i].rtt >= kPqm2RttSilent) continue;
        if (best < 0 || map->servers[i].rtt < map->servers[best].rtt) best = i;
    }
    auto switch_to = [&](int to) {
        if (valid) ResetStats(&map->servers[c]);
        map->current = static_cast<int16_t>(to);
        return to;
    };
    if (best >= 0) {
        if (state == kFailed) return switch_to(best);
        // During the first 100 sends only a faster server takes over: with the current at 40000,
        // one at 25000 does and one at 60000 does not.
        if (state == kLevel2) return map->servers[best].rtt < map->servers[c].rtt ? switch_to(best) : c;
        // After 100 sends a good server takes over even if it is slower, which spreads the
        // queries.
        if (state == kLevel1 && Good(map->servers[best])) return switch_to(best);
    }
    if (state == kFailed && valid && map->servers[c].unanswered % 10 != 0) ResetStats(&map->servers[c]);
    int pick = -1;
    bool good = false;
    // At least one draw is made and n is above 0, so pick is a valid index from here on.
    for (int draw = 0; draw < 3 && !good; ++draw) {
        pick = rand_r(seed) % n;
        good = Good(map->servers[pick]);
    }
    // If the last draw was not good, the first good server is taken in 199 of 200 cases. In the
    // remaining one the draw stands, so a server marked bad is tried again now and then. With no
    // good server at all the draw stands too.
    if (!good && rand_r(seed) % 200 != 0) {
        for (int i = 0; i < n; ++i) {
            if (Good(map->servers[i])) {
                pick = i;
                break;
            }
        }
    }
    if (pick != c && valid) ResetStats(&map->servers[c]);
    map->current = static_cast<int16_t>(pick);
    return pick;
}

// Returns the number of queries in flight. The slot is claimed by the increment at the end, so
// after a failure the next send reuses it.
int Pqm2_send(pqm2_client_t* client, uint8_t kind, const Pqm2SetPair* pairs, int count,
              const Pqm2RequestAttributes* attributes) {
    if (client->socket < 0) return Fail(client, -1, "error, socket is not initialized");
    if (client->in_flight >= static_cast<int>(MAX_QUERIES))
        return Fail(client, -1, "queries number limit has been reached");
    Pqm2QuerySlot& slot = client->slots[client->in_flight];
    std::memset(&slot, 0, sizeof slot);
    slot.server = -1;
    if (Build(client, true, kind, pairs, count, attributes, slot.packet, sizeof slot.packet) == 0) return -1;
    // Build has released its own lock, so the map is locked again for choosing and counting.
    if (!LockMap(client, 2)) return Fail(client, -1, "cannot lock map area");
    Pqm2MapHeader* map = Map(client);
    const int chosen = Pqm2ChooseServer(map, &client->seed);
    if (chosen < 0) {
        LockMap(client, 0);
        return Fail(client, -1, "cannot get working server");
    }
    Pqm2ServerEntry& entry = map->servers[chosen];
    ++entry.sent;
    slot.server = chosen;
    slot.address.sin_family = AF_INET;  // also for an entry whose family stayed 0
    slot.address.sin_port = entry.port;
    slot.address.sin_addr.s_addr = entry.address;
    // Unlocked before sending, which may wait for the socket and would hold up the other
    // processes.
    LockMap(client, 0);
    if (SendPacket(client, slot) != 0) return -1;
    PqmGetSeams().now(&slot.sent);
    // Counts as silent until a matching reply stores a measured time.
    slot.rtt = static_cast<int32_t>(kPqm2RttSilent);
    return ++client->in_flight;
}

int Pqm2_parse_reply(pqm2_client_t* client, query_res_t* result, const uint8_t* packet, size_t length) {
    if (!CheckReply(client, packet, length)) return Fail(client, -1, "invalid reply packet");
    result->sh_ver = Get16(packet + 18);
    if (packet[16] != 0) {
        // The server's refusal becomes a negative status, for example byte 130 gives -130, and the
        // packet still counts as parsed.
        result->status = -static_cast<int32_t>(packet[16]);
        return 0;
    }
    const size_t end = length - kPqm2Trailer;
    size_t at = kPqm2Header;
    for (int i = 0; i < packet[17]; ++i) {
        // A result takes 36 bytes, plus 4 per hash if it carries an expanded set: with 5 hashes it
        // is 56. Both parts are checked against the trailer's start before being read. On failure,
        // earlier results may already be filled in.
        if (at + 36 > end) return Fail(client, -1, "reply result %d out of packet", i);
        const uint8_t* p = packet + at;
        hashes_res_t& res = result->hres[i];
        res.clid = Get32(p + 8);
        res.dist = Get32(p + 12);
        res.flags = Get32(p + 16);
        res.clnum = Get32(p + 20);
        for (int k = 0; k < 3; ++k) res.nips[k] = Get16(p + 24 + 2 * k);
        res.status = p[30];
        res._rsv8 = p[31];
        res._rsv32 = Get32(p + 32);
        at += 36;
        if (res.flags & FL_CLUST_EXP_HASHES) {
            const size_t nh = p[0];
            if (nh > MAX_HASHES || at + 4 * nh > end) return Fail(client, -1, "reply hashes %d out of packet", i);
            hashes_set_t& set = result->hset[i];
            std::memcpy(set.hashes, packet + at, 4 * nh);
            set.hh.nh = p[0];
            set.hh.flags = p[1];
            set.hh.nh_real = Get16(p + 2);
            at += 4 * nh;
        }
    }
    // The attempt number plus one, so an answered query has a nonzero status even on the first
    // attempt; Pqm2_receive relies on this.
    result->status = packet[7] + 1;
    return 0;
}

// Returns how many queries were answered, or -1. Entry i of results belongs to the i-th query
// sent, so length should cover the queries in flight: those beyond it cannot be marked answered,
// and the wait then lasts until the time runs out.
int Pqm2_receive(pqm2_client_t* client, query_res_t* results, int length, int timeout_ms) {
    if (client->socket < 0) return Fail(client, -1, "error, socket is not initialized");
    if (client->in_flight == 0) return 0;
    const PqmSeams& seams = PqmGetSeams();
    if (length > 0) std::memset(results, 0, sizeof(query_res_t) * static_cast<size_t>(length));
    int64_t budget = timeout_ms < 0 ? 7000 : timeout_ms;
    int64_t rounds_at[kMaxResends + 1] = {};
    const int64_t last_sent = Micros(client->slots[client->in_flight - 1].sent);
    const int64_t since = (NowMicros() - last_sent) / 1000;
    int64_t wait = budget;
    // A long timeout is split to leave room for resends. Right after a send, 7000 is waited in one
    // go without a resend, while 20000 becomes 3500, then 5000, then 11500. If 3500 ms have
    // already passed, the wait is 0 and just picks up what has arrived.
    if (since + wait > 8499) wait = std::max<int64_t>(0, 3500 - since);
    int rounds = 0;
    int taken = 0;
    int result = 0;
    auto answered = [&](int i) { return i < length && results[i].status != 0; };
    while (true) {
        const int64_t began = NowMicros();
        bool expired = false;
        while (taken < client->in_flight && !expired) {
            // Computed anew each time, so signals and foreign packets do not prolong the wait.
            const int64_t left = wait - (NowMicros() - began) / 1000;
            const int ready = seams.wait(client->socket, POLLIN, static_cast<int>(std::max<int64_t>(0, left)));
            if (ready < 0) {
                if (errno == EINTR) continue;
                const int error = errno;
                result = Fail(client, -1, "select (IN) error [%d], %s", error, strerror(error));
                break;
            }
            if (ready == 0) {
                expired = true;
                break;
            }
            uint8_t packet[kPqm2MaxPacket];
            sockaddr_in from{};
            socklen_t from_length = sizeof from;
            // MSG_TRUNC reports the real length of a datagram even if it was cut, which the size
            // test below depends on.
            const ssize_t got = recvfrom(client->socket, packet, sizeof packet, MSG_TRUNC,
                                         reinterpret_cast<sockaddr*>(&from), &from_length);
            if (got < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                const int error = errno;
                result = Fail(client, -1, "recv (IN) error [%d], %s", error, strerror(error));
                break;
            }
            // A longer datagram was cut and is nobody's reply.
            if (static_cast<size_t>(got) > sizeof packet || !CheckReply(client, packet, static_cast<size_t>(got)))
                continue;
            const int slot_index = MatchSlot(client, packet, from);
            // The first reply to a query counts; one more, for instance to another attempt, is
            // ignored.
            if (slot_index < 0 || slot_index >= length || answered(slot_index)) continue;
            if (Pqm2_parse_reply(client, &results[slot_index], packet, static_cast<size_t>(got)) != 0) {
                result = -1;
                break;
            }
            Pqm2QuerySlot& slot = client->slots[slot_index];
            const int attempt = std::min<int>(packet[7], kMaxResends);
            // Timed from the attempt the server answered, not from the first send. The result is
            // cut to whole milliseconds, so 23789 becomes 23000.
            const int64_t sent_at = attempt == 0 ? Micros(slot.sent) : rounds_at[attempt];
            slot.rtt = static_cast<int32_t>((NowMicros() - sent_at) / 1000 * 1000);
            ++slot.answers;
            ++taken;
        }
        if (result < 0 || taken >= client->in_flight) break;
        budget -= wait;
        if (budget < 1 || rounds == kMaxResends) break;
        ++rounds;
        rounds_at[rounds] = NowMicros();
        wait = rounds == 1 ? (budget < 12000 ? budget : 5000) : budget;
        for (int i = 0; i < client->in_flight; ++i) {
            Pqm2QuerySlot& slot = client->slots[i];
            if (answered(i) || slot.packet[16] != kResendKind || slot.packet[7] >= kMaxResends) continue;
            // The operation number stays the same, so a reply to any attempt still finds the slot.
            // Byte 7 is covered by the digest, so the trailer has to be computed again.
            ++slot.packet[7];
            const size_t packet_length = PacketLength(slot.packet);
            Pqm2Trailer(client->key, slot.packet, packet_length, slot.packet + packet_length - kPqm2Trailer);
            if (SendPacket(client, slot) != 0) {
                result = -1;
                break;
            }
            ++slot.resends;
        }
        if (result < 0) break;
    }
    // After an error the statistics are not merged, but the slots are emptied all the same, so the
    // queries have to be sent again.
    if (result == 0) {
        MergeSlots(client);
        result = taken;
    }
    client->in_flight = 0;
    return result;
}
