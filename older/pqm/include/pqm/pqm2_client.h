#pragma once

// The second-generation checksum client: sets of shingle hashes go by UDP to a table of servers
// kept in a shared state file, up to MAX_QUERIES queries in flight on a record the engine owns, and
// the answers name the cluster of each set. The same request can be built without sending and a
// reply from elsewhere parsed (the cloud path).
//
// Both the state file and the record are shared with the engine, so their layouts are fixed.
// Replies are hostile: a datagram is read into a bounded buffer, must come from the address its
// query went to, carry the right length, version, host id and trailer, and every result is read
// only inside the packet. Failures are results with their text in the record's error text.

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include "DIdavo/VEXAllocator.h"
#include "pqm/pqm_config.h"
#include "pqm/pqm_types.h"  // the engine's hash-set types, shared with this library

constexpr uint16_t kPqm2MapVersion = 1;
constexpr uint32_t kPqm2MapMagic = 0x88888888;
constexpr int kPqm2MaxServers = 64;
constexpr size_t kPqm2MapMinimum = 2616;
constexpr size_t kPqm2Page = 4096;
constexpr uint32_t kPqm2RttSilent = 16000000;  // µs: the last query went unanswered
constexpr uint16_t kPqm2DefaultPort = 7080;
constexpr size_t kPqm2MaxPacket = 512;
constexpr size_t kPqm2Header = 48;
constexpr size_t kPqm2Trailer = 16;
constexpr uint32_t kPqm2NoSocket = 1;  // record flags: build and parse only
constexpr uint32_t kPqm2SortHashes = 1;
constexpr uint32_t kPqm2ReshuffleHashes = 2;

struct Pqm2ServerEntry {
    uint16_t family;  // 2 when the configuration named a port, else 0
    uint16_t port;    // network order
    uint32_t reserved0;
    uint32_t address;  // network order
    uint32_t rtt;      // µs
    uint32_t reserved1;
    uint32_t sent;
    uint32_t answers;
    uint32_t resends;
    uint32_t reserved2;
    uint32_t unanswered;
};

struct Pqm2MapHeader {
    uint16_t version;
    int16_t current;  // -1 for none
    uint32_t operation_number;
    uint32_t sender_id;  // network order
    uint32_t hash_flags;
    char password[32];
    uint32_t magic;
    uint32_t count;
    Pqm2ServerEntry servers[kPqm2MaxServers];
};

static_assert(sizeof(Pqm2ServerEntry) == 40 && offsetof(Pqm2ServerEntry, rtt) == 12);
static_assert(offsetof(Pqm2ServerEntry, sent) == 20 && offsetof(Pqm2ServerEntry, unanswered) == 36);
static_assert(offsetof(Pqm2MapHeader, password) == 16 && offsetof(Pqm2MapHeader, magic) == 48);
static_assert(offsetof(Pqm2MapHeader, servers) == 56 && sizeof(Pqm2MapHeader) == kPqm2MapMinimum);

struct Pqm2QuerySlot {
    int32_t server;  // -1 while none is chosen
    sockaddr_in address;
    timeval sent;
    int32_t rtt;  // µs, kPqm2RttSilent until answered
    uint32_t answers;
    uint32_t resends;
    uint8_t packet[kPqm2MaxPacket];
};

// Allocated zero-filled by the engine, which writes the path before Pqm2_init.
struct pqm2_client_t {
    void* mapping;
    int32_t pages;
    int32_t map_fd;
    char open_cause[128];
    char path[4096];
    uint32_t flags;
    uint8_t protocol_version;
    uint32_t host_id;
    char key[32];
    uint32_t seed;
    int32_t socket;
    int32_t in_flight;
    Pqm2QuerySlot slots[MAX_QUERIES];
    char error[256];
};

static_assert(offsetof(pqm2_client_t, open_cause) == 16 && offsetof(pqm2_client_t, path) == 144);
static_assert(offsetof(pqm2_client_t, flags) == 4240 && offsetof(pqm2_client_t, host_id) == 4248);

// A major set and its expanding set (present when its nh is not 0).
struct Pqm2SetPair {
    hashes_set_t major;
    hashes_set_t expanding;
};

// Copied into the request; the byte goes out plus one.
struct Pqm2RequestAttributes {
    uint32_t words[5];
    uint8_t byte;
};

int Pqm2_init(pqm2_client_t* client);
void Pqm2_close(pqm2_client_t* client);
// The packet length (low 16 bits), 0 on failure.
int Pqm2_build_request(pqm2_client_t* client, uint8_t kind, const Pqm2SetPair* pairs, int count,
                       const Pqm2RequestAttributes* attributes, uint8_t* buffer, size_t size);
// Queries in flight after the send, -1 on failure.
int Pqm2_send(pqm2_client_t* client, uint8_t kind, const Pqm2SetPair* pairs, int count,
              const Pqm2RequestAttributes* attributes);
// Replies taken, -1 on failure; always leaves no query in flight. A negative time-out is 7000 ms.
int Pqm2_receive(pqm2_client_t* client, query_res_t* results, int length, int timeout_ms);
int Pqm2_parse_reply(pqm2_client_t* client, query_res_t* result, const uint8_t* packet, size_t length);
// 1 when a set of nh hashes still fits the running request size, else 0 and the size is reset.
int Pqm2_add_set_size(int* size, int nh);

// The trailer: MD5 of the key and the packet without its last 16 bytes; the key is the 32-byte
// password field when its first byte is set, else the packet's first 16 bytes.
void Pqm2Trailer(const char* key, const uint8_t* packet, size_t length, uint8_t* out);

// Server choice on the table under the caller's write lock: the chosen index or -1.
int Pqm2ChooseServer(Pqm2MapHeader* map, unsigned* seed);

struct Pqm2MapFile {
    // The map descriptor (>= 0) or -2 (open, lock, size read), -3 (size), -1 (mapping, table),
    // -4 (magic), -5 (version); the reason in the record's open cause.
    static int Open(pqm2_client_t* client, const char* path);
    // Whole-file lock: 1 read, 2 write; 0 releases.
    static bool Lock(int fd, int mode);
};

// Number of servers written or negative; -2 when there is no pair.
int PqmMakeMap2FromText(const VEXAllocator* allocator, const char* text, size_t length, const char* path);
int PqmMakeMap2FromFile(const VEXAllocator* allocator, const char* config_path, const char* path);
