#pragma once

// The first-generation state file that every client process of the host maps: the configuration
// applied from the bases, the server table with addresses, round-trip times and counters, the
// operation counter and the reshuffle state. Its layout is shared with every process and the
// engine, so it is fixed to the byte; fields are in host order except where marked network order.
// The file is trusted no further than its size, magic and version: every index read from it is
// checked against the table before use. The password sits in it in the clear (the format needs it),
// which is why it is created 0600 and never shown by the dump.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "DIdavo/VEXAllocator.h"
#include "pqm/pqm_config.h"

struct VEXDNSResolver;

// What the engine hands to the state-file and client operations; only these two fields are read.
struct PqmResolverContext {
    const VEXAllocator* allocator;
    VEXDNSResolver* resolver;
};

constexpr uint16_t kPqmMapVersion = 2;
constexpr uint32_t kPqmMapMagic = 0x77777777;
constexpr size_t kPqmMapRequestedSize = 2508;
constexpr uint32_t kPqmRttSilent = 12000000;  // µs: a server that did not answer
constexpr uint32_t kPqmFlagClientReshuffle = 1;
constexpr uint32_t kPqmFlagExternalReshuffle = 2;

struct PqmServerSlot {
    uint8_t version;
    uint8_t reserved1;
    uint16_t port;  // network order
    char name[128];
    uint32_t address;  // network order, 0 when not resolved
    uint32_t rtt;      // µs
    uint8_t reserved2[8];
    uint32_t stat_start;
    uint32_t sent;
    uint32_t received;
    uint32_t retransmissions;
    uint32_t dropped;
    uint32_t timeouts;
};

struct PqmMapHeader {
    uint16_t map_version;
    int16_t server_index;
    uint32_t operation_number;
    uint32_t sender_id;  // network order
    char password[32];
    uint32_t packets_counter;
    uint32_t counter_start;
    uint32_t rtt_update;        // network order
    uint32_t servers_stat_age;  // network order
    uint8_t thoroughness;
    uint8_t resolution_counter;
    uint16_t reserved1;
    uint32_t state_flags;
    uint16_t reshuffle_number;
    int16_t reshuffle_index;
    uint32_t last_reshuffled;
    uint32_t noreply_pkts;
    uint8_t reserved2[14];
    uint16_t servers_number;
    PqmServerSlot slots[kPqmMaxServerRecords];
    uint32_t magic;
};

static_assert(sizeof(PqmServerSlot) == 172);
static_assert(offsetof(PqmServerSlot, address) == 132 && offsetof(PqmServerSlot, rtt) == 136);
static_assert(offsetof(PqmServerSlot, stat_start) == 148 && offsetof(PqmServerSlot, timeouts) == 168);
static_assert(offsetof(PqmMapHeader, sender_id) == 8 && offsetof(PqmMapHeader, password) == 12);
static_assert(offsetof(PqmMapHeader, packets_counter) == 44 && offsetof(PqmMapHeader, rtt_update) == 52);
static_assert(offsetof(PqmMapHeader, thoroughness) == 60 && offsetof(PqmMapHeader, state_flags) == 64);
static_assert(offsetof(PqmMapHeader, reshuffle_number) == 68 && offsetof(PqmMapHeader, last_reshuffled) == 72);
static_assert(offsetof(PqmMapHeader, noreply_pkts) == 76 && offsetof(PqmMapHeader, servers_number) == 94);
static_assert(offsetof(PqmMapHeader, slots) == 96 && offsetof(PqmMapHeader, magic) == 2504);
static_assert(sizeof(PqmMapHeader) == kPqmMapRequestedSize);

// The resolved IPv4 address of a server name in network order, 0 when it was not resolved
// (logged). Names longer than the request record holds are cut.
uint32_t PqmResolveServer(const PqmResolverContext* context, const char* name);

// Writes a configuration into the state file at map_path: 1, -10 when the file cannot be opened
// or mapped, -11 when the configuration does not parse ("failed to parse file: <why>") or cannot be
// applied. The reason goes into error (may be null) when the result is negative.
int PqmMakeMapFromText(const PqmResolverContext* context, const char* text, size_t length, const char* map_path,
                       char* error, size_t error_size);
int PqmMakeMapFromFile(const PqmResolverContext* context, const char* config_path, const char* map_path, char* error,
                       size_t error_size);

class PqmMapFile {
public:
    PqmMapFile() = default;
    ~PqmMapFile() { Close(); }
    PqmMapFile(const PqmMapFile&) = delete;
    PqmMapFile& operator=(const PqmMapFile&) = delete;

    // Opens or creates the file, maps it and converts a version-1 file; mapped_ok() says whether
    // the file may be used, error() why not.
    void Construct(const VEXAllocator* allocator, const char* path);
    // 1 read lock, 2 write lock, on the whole file, waiting until granted.
    bool Lock(int mode);
    bool Unlock();
    bool IsValid() const;
    // The caller holds the write lock; it is released at the end, and the result is the release's.
    bool ApplyConfig(const PqmConfig& config, const PqmResolverContext* context);
    int CopyServers(PqmServerSlot* buffer, int n) const;
    static int ReadCounters(const VEXAllocator* allocator, const char* path, uint32_t* operation_number,
                            uint32_t* noreply);
    void Dump(FILE* stream) const;
    void Close();

    bool mapped_ok() const { return mapped_ok_; }
    bool locked() const { return locked_; }
    const char* error() const { return error_; }
    char* mutable_error() { return error_; }
    PqmMapHeader* header() const { return header_; }
    size_t mapped_length() const { return mapped_length_; }

private:
    bool Open();
    bool Convert();
    void Initialise();

    int fd_ = -1;
    bool locked_ = false;
    bool mapped_ok_ = false;
    bool created_ = false;
    char error_[128] = {};
    size_t page_size_ = 4096;
    char path_[kPqmPathRoom] = {};
    size_t mapped_length_ = 0;
    void* mapping_ = nullptr;
    PqmMapHeader* header_ = nullptr;
    const VEXAllocator* allocator_ = nullptr;
};

