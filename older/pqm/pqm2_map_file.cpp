/*
 * Creates and opens the memory-mapped state file that holds the server table, the password, the
 * hash flags and the operation counter shared by client processes. Configuration pairs go through
 * Parse, which resolves the servers, locks the file exclusively and rewrites the header while
 * keeping what is known about servers that stay. Open maps the same file for a client under a
 * shared lock and leaves the mapping and descriptor in the client record. Both sides rely on the
 * same size and header rules, so a change to one has to be matched in the other.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pqm/pqm2_client.h"
#include "pqm/pqm_seams.h"

namespace {

bool AcceptableSize(off_t size) {
    return size != 0 && size % static_cast<off_t>(kPqm2Page) == 0 && size >= static_cast<off_t>(kPqm2MapMinimum);
}

// The cast keeps the last comparison signed, so current may be -1 for "no server chosen" and an
// empty table passes with a negative current alone. Open repeats these tests one by one because it
// reports a different status for magic and version.
bool ValidMap(const Pqm2MapHeader* map) {
    return map->magic == kPqm2MapMagic && map->version == kPqm2MapVersion && map->count <= kPqm2MaxServers &&
           map->current < static_cast<int32_t>(map->count);
}

// The unsigned products wrap modulo 2^32. The value is used when Parse resets a map; after that,
// sends count up from it.
uint32_t OperationSeed() {
    timeval now;
    PqmGetSeams().now(&now);
    return static_cast<uint32_t>(now.tv_sec) * static_cast<uint32_t>(now.tv_usec) * 0x9ccf931au *
           static_cast<uint32_t>(PqmGetSeams().process_id());
}

// A dotted quad, else the first IPv4 address of a lookup; 0 when neither gives one.
uint32_t Resolve(const char* host) {
    if (host[0] == '\0') return 0;
    in_addr address{};
    if (inet_aton(host, &address) != 0) return address.s_addr;
    hostent entry{};
    hostent* found = nullptr;
    char work[2048];
    int error = 0;
    if (gethostbyname_r(host, &entry, work, sizeof work, &found, &error) != 0 || found == nullptr ||
        found->h_addrtype != AF_INET || found->h_addr_list[0] == nullptr)
        return 0;
    uint32_t result;
    // The address list points into the local work buffer, so the address has to be copied out
    // before returning. It stays in network byte order.
    std::memcpy(&result, found->h_addr_list[0], 4);
    return result;
}

// One Pqm2Server value into entry; false when it is not accepted.
bool ReadServer(const char* value, Pqm2ServerEntry* entry) {
    *entry = {};
    char host[65] = {};
    const char* colon = std::strchr(value, ':');
    const size_t host_length = colon != nullptr ? static_cast<size_t>(colon - value) : std::strlen(value);
    // The 65th byte keeps the terminator. A longer name leaves host empty, which Resolve turns
    // into 0, so the server is refused instead of being looked up under a cut name.
    if (host_length <= 64) std::memcpy(host, value, host_length);
    uint16_t port = kPqm2DefaultPort;
    if (colon != nullptr) {
        char* end = nullptr;
        const unsigned long parsed = std::strtoul(colon + 1, &end, 10);
        // At least one digit is needed, so "host:" is refused, as is "host:70000". Parsing stops
        // at the first other character, so "host:99x" gives port 99.
        if (end == colon + 1 || parsed > 65535) return false;
        port = static_cast<uint16_t>(parsed);
        entry->family = AF_INET;
    }
    entry->port = htons(port);
    // The default port is resolved too, or it could never be used; its family stays 0 and the
    // sender goes over IPv4 all the same.
    entry->address = Resolve(host);
    return entry->address != 0;
}

}  // namespace

// Mode 0 unlocks, 1 takes a shared lock, and other values an exclusive one. Start and length stay
// 0, which covers the whole file. Taking a lock blocks until it is granted, and a wait cut short
// by a signal is started again. These locks belong to the process, so they order processes, not
// threads.
bool Pqm2MapFile::Lock(int fd, int mode) {
    struct flock lock {};
    lock.l_type = mode == 0 ? F_UNLCK : mode == 1 ? F_RDLCK : F_WRLCK;
    lock.l_whence = SEEK_SET;
    int result;
    do {
        result = fcntl(fd, mode == 0 ? F_SETLK : F_SETLKW, &lock);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// Returns the descriptor, or a negative status: -2 for open, lock or fstat, -3 for the size, -4
// for the magic, -5 for the version, -1 for mmap or an impossible count or current. Header
// failures leave open_cause empty, so there the status is the whole message. On success the client
// owns the mapping and the descriptor, and CloseMap gives them back.
int Pqm2MapFile::Open(pqm2_client_t* client, const char* path) {
    client->open_cause[0] = '\0';
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::snprintf(client->open_cause, sizeof client->open_cause, "open failed: %d(%s)", errno, strerror(errno));
        return -2;
    }
    // Callers format errno before coming here, because the cleanup calls may overwrite it.
    auto fail = [&](int status, void* mapping, size_t size) {
        if (mapping != nullptr) munmap(mapping, size);
        Lock(fd, 0);
        close(fd);
        return status;
    };
    if (!Lock(fd, 1)) {
        std::snprintf(client->open_cause, sizeof client->open_cause, "lock failed: %d(%s)", errno, strerror(errno));
        return fail(-2, nullptr, 0);
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        char why[80];
        std::snprintf(why, sizeof why, "fstat failed: %d(%s)", errno, strerror(errno));
        std::snprintf(client->open_cause, sizeof client->open_cause, "check_mapfile_size failed: %d, cause: %s", -2,
                      why);
        return fail(-2, nullptr, 0);
    }
    if (!AcceptableSize(st.st_size)) {
        char why[64];
        std::snprintf(why, sizeof why, "size validation failed: %lld,%zu", static_cast<long long>(st.st_size),
                      kPqm2MapMinimum);
        std::snprintf(client->open_cause, sizeof client->open_cause, "check_mapfile_size failed: %d, cause: %s", -3,
                      why);
        return fail(-3, nullptr, 0);
    }
    const size_t size = static_cast<size_t>(st.st_size);
    void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) {
        std::snprintf(client->open_cause, sizeof client->open_cause, "mmap failed: %d(%s)", errno, strerror(errno));
        return fail(-1, nullptr, 0);
    }
    const auto* map = static_cast<const Pqm2MapHeader*>(mapping);
    // The header is read while the shared lock is held, so a Parse running in another process
    // cannot be seen half done.
    if (map->magic != kPqm2MapMagic) return fail(-4, mapping, size);
    if (map->version != kPqm2MapVersion) return fail(-5, mapping, size);
    if (map->count > kPqm2MaxServers || map->current >= static_cast<int32_t>(map->count)) return fail(-1, mapping, size);
    // Only the lock is given up; the descriptor stays open because later locks on the map are
    // taken through it.
    Lock(fd, 0);
    client->mapping = mapping;
    client->pages = static_cast<int32_t>(size / kPqm2Page);
    client->map_fd = fd;
    return fd;
}

// Returns the number of servers stored, or a negative status. The pairs are evaluated before the
// file is locked, so slow name lookups do not hold up processes waiting for the map.
int Pqm2Config::Parse(const Pqm2Pair* pairs, int count, const char* path) {
    bool reset = false;
    Pqm2ServerEntry accepted[kPqm2MaxServers];
    int servers = 0;
    const char* sender = nullptr;
    const char* password = nullptr;
    const char* flags = nullptr;
    for (int i = 0; i < count; ++i) {
        const char* key = pairs[i].key;
        const char* value = pairs[i].value != nullptr ? pairs[i].value : "";
        if (std::strcmp(key, "Pqm2ConfReset") == 0) {
            if (std::strtol(value, nullptr, 10) == 1) reset = true;
        } else if (std::strcmp(key, "Pqm2Server") == 0) {
            // A refused value does not advance the count, so the next one reuses its place.
            // Servers beyond kPqm2MaxServers are ignored.
            if (servers < kPqm2MaxServers && ReadServer(value, &accepted[servers])) ++servers;
        } else if (std::strcmp(key, "Pqm2SenderID") == 0) {
            // The first sender, password and flags win over later duplicates, whereas one
            // Pqm2ConfReset of 1 anywhere is enough.
            if (sender == nullptr) sender = value;
        } else if (std::strcmp(key, "Pqm2SenderPsw") == 0) {
            if (password == nullptr) password = value;
        } else if (std::strcmp(key, "Pqm2Flags") == 0) {
            if (flags == nullptr) flags = value;
        }
    }

    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -3;
    if (!Pqm2MapFile::Lock(fd, 2)) {
        close(fd);
        return -4;
    }
    auto finish = [&](int result) {
        Pqm2MapFile::Lock(fd, 0);
        close(fd);
        return result;
    };
    struct stat st {};
    if (fstat(fd, &st) != 0) return finish(-1);
    size_t size = static_cast<size_t>(st.st_size);
    // A file just created has size 0 and lands here: it becomes one page, and its content has to
    // be initialised.
    if (!AcceptableSize(st.st_size)) {
        if (ftruncate(fd, static_cast<off_t>(kPqm2Page)) != 0) return finish(-1);
        size = kPqm2Page;
        reset = true;
    }
    void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) return finish(-5);
    auto* map = static_cast<Pqm2MapHeader*>(mapping);
    if (reset || !ValidMap(map)) {
        std::memset(mapping, 0, size);
        map->version = kPqm2MapVersion;
        map->magic = kPqm2MapMagic;
        map->hash_flags = 0;
        map->current = -1;
        map->operation_number = OperationSeed();
    }
    // Stored in network order because Build copies the bytes straight into the packet. Without a
    // configured sender the id is 1.
    map->sender_id = htonl(sender != nullptr ? static_cast<uint32_t>(std::strtoul(sender, nullptr, 10)) : 1u);
    std::memset(map->password, 0, sizeof map->password);
    // The value must be shorter than the field so that a terminating zero remains; a longer one is
    // not stored.
    if (password != nullptr && std::strlen(password) < sizeof map->password)
        std::memcpy(map->password, password, std::strlen(password));
    // Without a Pqm2Flags key the flags of a kept map stay as they are; an unknown word clears
    // them.
    if (flags != nullptr) {
        if (strcasecmp(flags, "SORT_HASHES") == 0)
            map->hash_flags |= kPqm2SortHashes;
        else if (strcasecmp(flags, "RESHUFFLE_HASHES") == 0)
            map->hash_flags |= kPqm2ReshuffleHashes;
        else
            map->hash_flags = 0;
    }
    if (servers > 0) {
        int current = -1;
        for (int i = 0; i < servers; ++i) {
            for (uint32_t old = 0; old < map->count && old < kPqm2MaxServers; ++old) {
                if (map->servers[old].address != accepted[i].address) continue;
                // A server already in the map keeps its old entry with its statistics, and current
                // follows it to its new index. With old servers A, B and current 1, a new list B,
                // C matches B at i = 0, so current becomes 0. If the current server is gone,
                // current is -1 and the next send chooses afresh.
                accepted[i] = map->servers[old];
                if (static_cast<int>(old) == map->current) current = i;
                break;
            }
        }
        map->count = static_cast<uint32_t>(servers);
        std::memcpy(map->servers, accepted, sizeof(Pqm2ServerEntry) * static_cast<size_t>(servers));
        map->current = static_cast<int16_t>(current);
    } else {
        // A configuration without an accepted server empties the table, after which sends fail
        // until servers are configured again.
        map->count = 0;
        map->current = -1;
    }
    munmap(mapping, size);
    return finish(servers);
}

namespace {

// A nonzero read is passed on unchanged and nothing is parsed or freed. Otherwise the pairs are
// freed here, after Parse, which holds pointers into them while it works.
int MakeMap2(const VEXAllocator* allocator, int read, Pqm2Pair* pairs, int count, const char* path) {
    if (read != 0) return read;
    const int result = Pqm2Config::Parse(pairs, count, path);
    Pqm2Config::FreePairs(allocator, pairs, count);
    return result;
}

}  // namespace

int PqmMakeMap2FromText(const VEXAllocator* allocator, const char* text, size_t length, const char* path) {
    Pqm2Pair* pairs = nullptr;
    int count = 0;
    if (allocator == nullptr || text == nullptr || path == nullptr) return -1;
    const int read = Pqm2Config::ReadPairs(allocator, text, length, &pairs, &count);
    return MakeMap2(allocator, read, pairs, count, path);
}

int PqmMakeMap2FromFile(const VEXAllocator* allocator, const char* config_path, const char* path) {
    Pqm2Pair* pairs = nullptr;
    int count = 0;
    if (allocator == nullptr || config_path == nullptr || path == nullptr) return -1;
    const int read = Pqm2Config::ReadPairs(allocator, config_path, &pairs, &count);
    return MakeMap2(allocator, read, pairs, count, path);
}
