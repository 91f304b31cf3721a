/*
 * Keeps sender settings, server slots and counters in a fixed-size file that is mapped into memory
 * and shared between processes. Construct opens or creates the file, maps it and converts a
 * version-1 layout. MakeMap then parses a configuration, takes the exclusive fcntl lock and calls
 * ApplyConfig, which writes the settings, keeps the statistics of servers that stay, resolves
 * names and gives the lock back. Sender id, rtt update and ports are stored in network byte order,
 * so Dump converts them before printing.
 */
#include "pqm/pqm_map_file.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "DIdavo/vex_log.h"
#include "VEXDNSResolver.h"
#include "pqm/pqm_seams.h"
#include "pqm/pqm_vocabulary.h"
#include "vex_hostlookup_wrap.h"

namespace {

// The version-1 layout, read only by the conversion.
constexpr size_t kV1Size = 2472;
// Byte offsets into the old layout. Its slots are read as PqmServerSlot, so a change to that
// struct would break the conversion too.
constexpr size_t kV1SenderId = 8;
constexpr size_t kV1Password = 12;
constexpr size_t kV1RttUpdate = 44;
constexpr size_t kV1Slots = 56;
constexpr unsigned kResolveTimeoutMs = 12000;

uint32_t OperationSeed() {
    return static_cast<uint32_t>(PqmGetSeams().process_id()) * static_cast<uint32_t>(PqmNowSeconds());
}

// A slot's name as a C text even when the file holds no terminator.
void SlotName(const PqmServerSlot& slot, char (&out)[128]) {
    std::memcpy(out, slot.name, sizeof out - 1);
    out[sizeof out - 1] = '\0';
}

// Copies the bytes because a cast pointer into a byte array could be misaligned. Their order is
// left alone, so a value passes from the old header to the new one unswapped.
uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

// Looks up one IPv4 address and returns 0 on failure. The zeroed request supplies the terminator,
// since the copy stops at least one byte short of the name field.
uint32_t PqmResolveServer(const PqmResolverContext* context, const char* name) {
    VEXDNSRequest request{};
    request.type = VEX_DNS_REQ_A;
    const size_t length = std::min(std::strlen(name), std::min<size_t>(255, sizeof request.name - 1));
    std::memcpy(request.name, name, length);
    const int result =
        VEXDNSResolverRunWrapper(context != nullptr ? context->resolver : nullptr, &request, 1, kResolveTimeoutMs);
    if (result == 0 && request.status == 0) {
        uint32_t address;
        std::memcpy(&address, &request.address, 4);
        return address;
    }
    vex_log_error("PqmClientInfoManager::resolve -- VEXDNSResolverRunWrapper failed [%d,%d]", result,
                  static_cast<int>(request.status));
    return 0;
}

// Drops an earlier mapping first, so the object can be pointed at another path. Nothing is
// returned: if the file cannot be opened or mapped, error_ holds the reason and mapped_ok_ stays
// false.
void PqmMapFile::Construct(const VEXAllocator* allocator, const char* path) {
    Close();
    allocator_ = allocator;
    error_[0] = '\0';
    const long page = sysconf(_SC_PAGESIZE);
    page_size_ = page > 0 ? static_cast<size_t>(page) : 4096;
    if (path == nullptr || std::strlen(path) >= sizeof path_) {
        std::snprintf(error_, sizeof error_, "map file name not set");
        return;
    }
    std::snprintf(path_, sizeof path_, "%s", path);
    if (!Open()) {
        Close();
        return;
    }
    mapped_ok_ = true;
    if (!Lock(2)) return;
    // The version is read under the write lock, so when two processes open an old file together,
    // the second finds it already converted.
    if (header_->map_version == 1 && !Convert()) mapped_ok_ = false;
    Unlock();
}

// The size is rounded up to whole pages: with 4096-byte pages, 5000 would become 8192. An existing
// file with content must have exactly this size. On failure the descriptor may still be open, and
// Construct calls Close to release it.
bool PqmMapFile::Open() {
    const size_t length = (kPqmMapRequestedSize + page_size_ - 1) / page_size_ * page_size_;
    fd_ = open(path_, O_RDWR | O_CLOEXEC);
    bool create = false;
    if (fd_ < 0) {
        if (errno != ENOENT) {
            std::snprintf(error_, sizeof error_, "error opening file, err=%d", errno);
            return false;
        }
        create = true;
    } else {
        struct stat st {};
        if (fstat(fd_, &st) != 0) {
            std::snprintf(error_, sizeof error_, "fstat failed, err=%d", errno);
            return false;
        }
        if (st.st_size == 0) {
            if (unlink(path_) != 0) {
                std::snprintf(error_, sizeof error_, "failed to remove file %.96s, err=%d", path_, errno);
                return false;
            }
            close(fd_);
            fd_ = -1;
            create = true;
        } else if (static_cast<uint64_t>(st.st_size) != length) {
            std::snprintf(error_, sizeof error_, "wrong file size %u, must be %u", static_cast<unsigned>(st.st_size),
                          static_cast<unsigned>(length));
            return false;
        }
    }
    if (create) {
        // O_EXCL lets only one process create the file; another gets EEXIST and opens it instead.
        // Mode 0600 limits access to the owner, as the file holds the password.
        fd_ = open(path_, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        bool extend = fd_ >= 0;
        if (fd_ < 0) {
            if (errno != EEXIST) {
                std::snprintf(error_, sizeof error_, "failed to create file, err=%d", errno);
                return false;
            }
            // Another process made it a moment ago; it may not have its length yet.
            fd_ = open(path_, O_RDWR | O_CLOEXEC);
            struct stat st {};
            if (fd_ < 0 || fstat(fd_, &st) != 0) {
                std::snprintf(error_, sizeof error_, "error opening file, err=%d", errno);
                return false;
            }
            if (static_cast<uint64_t>(st.st_size) != length && st.st_size != 0) {
                std::snprintf(error_, sizeof error_, "wrong file size %u, must be %u",
                              static_cast<unsigned>(st.st_size), static_cast<unsigned>(length));
                return false;
            }
            extend = st.st_size == 0;
        } else {
            created_ = true;
        }
        if (extend) {
            const char zero = 0;
            // One zero byte at the last offset, 8191 for a size of 8192, gives the file its full
            // length, and the gap before it reads as zeros. Without that length, touching the
            // mapping would raise SIGBUS.
            if (lseek(fd_, static_cast<off_t>(length - 1), SEEK_SET) < 0) {
                std::snprintf(error_, sizeof error_, "lseek failed, err=%d", errno);
                return false;
            }
            if (write(fd_, &zero, 1) != 1) {
                std::snprintf(error_, sizeof error_, "write failed, err=%d", errno);
                return false;
            }
        }
    }
    // MAP_SHARED makes stores through header_ reach the file and other processes; a private
    // mapping would keep them here.
    void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (mapping == MAP_FAILED) {
        std::snprintf(error_, sizeof error_, "error mapping file, err=%d", errno);
        return false;
    }
    mapping_ = mapping;
    mapped_length_ = length;
    header_ = static_cast<PqmMapHeader*>(mapping);
    return true;
}

// Can be called at any stage, since each resource is released only if held. Closing the descriptor
// also drops the process's fcntl locks on the file, so locked_ is cleared without a call to
// Unlock.
void PqmMapFile::Close() {
    if (mapping_ != nullptr) munmap(mapping_, mapped_length_);
    if (fd_ >= 0) close(fd_);
    mapping_ = nullptr;
    header_ = nullptr;
    mapped_length_ = 0;
    fd_ = -1;
    locked_ = false;
    mapped_ok_ = false;
}

// Waits until the lock is free. Mode 1 asks for a shared lock, any other value for an exclusive
// one, and the zeroed start and length cover the whole file. Such locks belong to the process, so
// they do not keep its threads apart.
bool PqmMapFile::Lock(int mode) {
    struct flock lock {};
    lock.l_type = mode == 1 ? F_RDLCK : F_WRLCK;
    lock.l_whence = SEEK_SET;
    int result;
    do {
        result = fd_ >= 0 ? fcntl(fd_, F_SETLKW, &lock) : (errno = EBADF, -1);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        std::snprintf(error_, sizeof error_, "failed to lock file, err=%d", errno);
        return false;
    }
    locked_ = true;
    return true;
}

bool PqmMapFile::Unlock() {
    struct flock lock {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    if (fd_ < 0 || fcntl(fd_, F_SETLK, &lock) != 0) {
        std::snprintf(error_, sizeof error_, "failed to unlock file, err=%d", errno);
        return false;
    }
    locked_ = false;
    return true;
}

bool PqmMapFile::IsValid() const {
    return header_ != nullptr && header_->magic == kPqmMapMagic && header_->map_version == kPqmMapVersion;
}

// Erases the whole mapping, so the caller needs the write lock and must first copy out what it
// wants to keep. IsValid accepts the header only with both the magic and the version set here.
void PqmMapFile::Initialise() {
    std::memset(mapping_, 0, mapped_length_);
    header_->map_version = kPqmMapVersion;
    header_->server_index = -1;
    header_->reshuffle_index = 0;
    header_->operation_number = OperationSeed();
    header_->magic = kPqmMapMagic;
}

bool PqmMapFile::Convert() {
    if (mapped_length_ < kV1Size) {
        std::snprintf(error_, sizeof error_, "cannot convert map file, map size: %u", static_cast<unsigned>(mapped_length_));
        return false;
    }
    // The old content is copied out first because Initialise clears the mapping it lies in.
    uint8_t old[kV1Size];
    std::memcpy(old, mapping_, sizeof old);
    Initialise();
    header_->sender_id = Load32(old + kV1SenderId);
    std::memcpy(header_->password, old + kV1Password, sizeof header_->password);
    header_->password[sizeof header_->password - 1] = '\0';
    header_->rtt_update = Load32(old + kV1RttUpdate);
    for (int i = 0; i < kPqmMaxServerRecords; ++i) {
        PqmServerSlot slot;
        std::memcpy(&slot, old + kV1Slots + i * sizeof slot, sizeof slot);
        // The first empty name ends the list. Only version, port, name and address are carried
        // over; the slot's statistics start from 0.
        if (slot.name[0] == '\0') break;
        PqmServerSlot& to = header_->slots[i];
        to.version = slot.version;
        to.port = slot.port;
        SlotName(slot, to.name);
        to.address = slot.address;
    }
    // The servers number stays 0: the clients answer "PQM servers not found" until a
    // configuration is applied again.
    return true;
}

// Expects the write lock and releases it at the end. The new slots are built in fresh while the
// old ones are still being read, and replace them only after the loop.
bool PqmMapFile::ApplyConfig(const PqmConfig& config, const PqmResolverContext* context) {
    if (header_ == nullptr) return false;
    PqmMapHeader* h = header_;
    // A new map, or one of another version, is started over and has no old slots to match.
    // Otherwise fields not set below, such as the operation number, survive the update.
    if (created_ || h->map_version != kPqmMapVersion) {
        Initialise();
        created_ = false;
    }
    h->sender_id = htonl(config.sender_id);
    h->rtt_update = htonl(static_cast<uint32_t>(config.rtt_update));
    h->thoroughness = config.thoroughness;
    std::memset(h->password, 0, sizeof h->password);
    std::memcpy(h->password, config.password, strnlen(config.password, sizeof h->password - 1));

    int old_count = 0;
    while (old_count < kPqmMaxServerRecords && h->slots[old_count].name[0] != '\0') ++old_count;
    const int old_index = h->server_index, old_reshuffle = h->reshuffle_index;
    PqmServerSlot fresh[kPqmMaxServerRecords] = {};
    int new_index = -1, new_reshuffle = -1, used = 0;
    int first_difference = 0;
    bool order_changed = false;
    const int configured = config.server_count < 0 ? 0 : std::min(config.server_count, kPqmMaxServerRecords);
    for (int i = 0; i < configured; ++i) {
        const PqmServerConfig& server = config.servers[i];
        // Incomplete entries are passed over, so used can lag behind i and the stored slots have
        // no gaps.
        if (server.version == 0 || server.port == 0 || server.name[0] == '\0') continue;
        PqmServerSlot& slot = fresh[used];
        slot.version = server.version;
        slot.port = htons(server.port);
        std::memcpy(slot.name, server.name, strnlen(server.name, sizeof slot.name - 1));
        bool first_match = true;
        for (int j = 0; j < old_count; ++j) {
            const PqmServerSlot& old = h->slots[j];
            char old_name[128];
            SlotName(old, old_name);
            // A server is the same if the port agrees and the name does too, apart from case. Both
            // ports are in network order here.
            if (strcasecmp(old_name, slot.name) != 0 || old.port != slot.port) continue;
            slot.rtt = old.rtt;
            slot.sent = old.sent;
            slot.received = old.received;
            slot.retransmissions = old.retransmissions;
            slot.dropped = old.dropped;
            slot.timeouts = old.timeouts;
            if (j == old_index) new_index = used;
            if (j == old_reshuffle) new_reshuffle = used;
            // The order counts as kept while each match has moved by the same distance as the
            // first new slot. Old A,B,C to new B,C gives 1 and 1, so it is kept; old A,B to new
            // B,A gives 1 and -1, so it is not. If the first new server has no match, the distance
            // to hold is 0.
            const int difference = j - used;
            if (used == 0 && first_match) first_difference = difference;
            if (difference != first_difference) order_changed = true;
            first_match = false;
        }
        if (slot.address == 0) {
            // The old address is not carried over, so a server that stays is looked up again and a
            // changed address is picked up. The counter goes up even if the lookup fails and
            // leaves 0.
            slot.address = PqmResolveServer(context, slot.name);
            ++h->resolution_counter;
        }
        ++used;
    }
    h->server_index = static_cast<int16_t>(new_index);
    h->reshuffle_index = static_cast<int16_t>(new_reshuffle);
    // The reshuffle state refers to positions in the old list, so it is dropped if the order
    // changed, its server is gone or no server is left.
    if (order_changed || new_reshuffle == -1 || used == 0) {
        h->state_flags &= ~(kPqmFlagClientReshuffle | kPqmFlagExternalReshuffle);
        h->reshuffle_number = 0;
        h->reshuffle_index = -1;
    } else if (h->servers_number > used && h->reshuffle_number > used) {
        // servers_number still holds the old count here, as the new one is stored further down.
        // Going from 5 servers to 3, a reshuffle_number of 4 is cut to 3.
        h->reshuffle_number = static_cast<uint16_t>(used);
    }
    if (used == 0) h->server_index = -1;
    std::memcpy(h->slots, fresh, sizeof fresh);
    h->servers_number = static_cast<uint16_t>(used);
    h->magic = kPqmMapMagic;
    return Unlock();
}

// Copies up to n slots but returns the number of servers in the map, which can exceed n. A
// negative n copies nothing.
int PqmMapFile::CopyServers(PqmServerSlot* buffer, int n) const {
    if (header_ == nullptr) return 0;
    const int count = std::min(std::max(n, 0), kPqmMaxServerRecords);
    std::memcpy(buffer, header_->slots, count * sizeof(PqmServerSlot));
    return header_->servers_number;
}

// The counters are read under a shared lock, so readers do not hold each other up, though
// Construct takes the exclusive one for a moment. The outputs are written only when 0 is returned.
int PqmMapFile::ReadCounters(const VEXAllocator* allocator, const char* path, uint32_t* operation_number,
                             uint32_t* noreply) {
    PqmMapFile file;
    file.Construct(allocator, path);
    if (!file.mapped_ok() || !file.Lock(1)) return -1;
    const bool valid = file.IsValid();
    if (valid) {
        *operation_number = file.header_->operation_number;
        *noreply = file.header_->noreply_pkts;
    }
    file.Unlock();
    return valid ? 0 : -1;
}

namespace {

// "<label> <ctime text>", or the zero line when the time is 0.
void PrintTime(FILE* stream, const char* label, uint32_t seconds, const char* zero_line) {
    const time_t t = static_cast<time_t>(seconds);
    char text[64];
    if (seconds == 0 || ctime_r(&t, text) == nullptr) {
        std::fprintf(stream, "%s", zero_line);
        return;
    }
    // ctime_r ends its text with a line feed, so the format adds none, while zero_line has to
    // bring its own.
    std::fprintf(stream, "%s %s", label, text);
}

}  // namespace

// Takes no lock, so the printed values may stem from different moments if another process is
// writing.
void PqmMapFile::Dump(FILE* stream) const {
    if (header_ == nullptr || stream == nullptr) return;
    const PqmMapHeader* h = header_;
    std::fprintf(stream, "map version:       %u\n", h->map_version);
    std::fprintf(stream, "server index:      %d\n", h->server_index);
    std::fprintf(stream, "operation number:  %u\n", h->operation_number);
    std::fprintf(stream, "sender id:         %u\n", ntohl(h->sender_id));
    // Never the password itself.
    std::fprintf(stream, "password:          %s\n", h->password[0] != '\0' ? "* * *" : "");
    PrintTime(stream, "counter starttime:", h->counter_start, "counter starttime:\n");
    std::fprintf(stream, "packets counter:   %u\n", h->packets_counter);
    std::fprintf(stream, "rtt update:        %u (sec)\n", ntohl(h->rtt_update));
    char level[16];
    std::fprintf(stream, "thoroughness       %s\n", PqmThoroughnessName(h->thoroughness, level, sizeof level));
    std::fprintf(stream, "servers stat age:  %u (sec)\n", ntohl(h->servers_stat_age));
    const uint32_t flags = h->state_flags & (kPqmFlagClientReshuffle | kPqmFlagExternalReshuffle);
    if (flags == 0) {
        std::fprintf(stream, "state flags:       0\n");
    } else {
        std::fprintf(stream, "state flags:       %s%s%s\n", (flags & kPqmFlagClientReshuffle) != 0 ? "CLIENT_RSH" : "",
                     flags == (kPqmFlagClientReshuffle | kPqmFlagExternalReshuffle) ? ", " : "",
                     (flags & kPqmFlagExternalReshuffle) != 0 ? "EXT_RSH" : "");
    }
    std::fprintf(stream, "reshuffle number:  %u\n", h->reshuffle_number);
    std::fprintf(stream, "reshuffle index:   %d\n", h->reshuffle_index);
    PrintTime(stream, "last reshuffled:  ", h->last_reshuffled, "last reshuffled:   0\n");
    std::fprintf(stream, "noreply_pkts:      %u\n", h->noreply_pkts);
    std::fprintf(stream, "servers number:    %u\n", h->servers_number);
    bool any = false;
    // Goes by the names and not by servers_number, which stays 0 after a conversion even though
    // slots are filled.
    for (const PqmServerSlot& slot : h->slots) any |= slot.name[0] != '\0';
    if (!any) {
        std::fprintf(stream, "PQM servers:       not set\n  ---------------------\n");
        return;
    }
    std::fprintf(stream, "PQM servers:\n  ---------------------\n");
    for (const PqmServerSlot& slot : h->slots) {
        if (slot.name[0] == '\0') continue;
        char name[128];
        SlotName(slot, name);
        char address[INET_ADDRSTRLEN] = {};
        // The address already has its bytes in the network order that inet_ntop expects, so only
        // the port is swapped for printing.
        inet_ntop(AF_INET, &slot.address, address, sizeof address);
        std::fprintf(stream, "server name:       %s\n", name);
        std::fprintf(stream, "proto version:     %d\n", slot.version);
        std::fprintf(stream, "address:           %s:%d\n", address, ntohs(slot.port));
        std::fprintf(stream, "rtt:               %i (microseconds)\n", static_cast<int>(slot.rtt));
        PrintTime(stream, "statistic start:  ", slot.stat_start, "statistic start:\n");
        std::fprintf(stream, "sent:              %u\n", slot.sent);
        std::fprintf(stream, "received:          %u\n", slot.received);
        std::fprintf(stream, "retransmissions:   %u\n", slot.retransmissions);
        std::fprintf(stream, "dropped:           %u\n", slot.dropped);
        std::fprintf(stream, "timeouts:          %u\n", slot.timeouts);
        std::fprintf(stream, "  ---------------------\n");
    }
}

namespace {

// Returns 1 on success, -10 if the map cannot be opened and -11 if parsing, locking or applying
// fails. Parsing comes before the lock, so a bad configuration never reaches ApplyConfig. A null
// config_path selects the text.
int MakeMap(const PqmResolverContext* context, const char* config_path, const char* text, size_t length,
            const char* map_path, char* error, size_t error_size) {
    const VEXAllocator* allocator = context != nullptr && context->allocator != nullptr ? context->allocator
                                                                                        : vex_get_allocator();
    PqmMapFile map;
    map.Construct(allocator, map_path);
    int result = 1;
    if (!map.mapped_ok()) {
        result = -10;
    } else {
        PqmConfig config(allocator);
        const bool parsed = config_path != nullptr ? config.ParseFile(config_path) : config.Parse(text, length);
        if (!parsed) {
            // The prefix has 22 characters, so with 100 from the message and the terminator it
            // takes at most 123 of the 128 bytes.
            std::snprintf(map.mutable_error(), 128, "failed to parse file: %.100s", config.error);
            result = -11;
        } else if (!map.Lock(2) || !map.ApplyConfig(config, context)) {
            result = -11;
        }
    }
    if (result < 0 && error != nullptr && error_size > 0) std::snprintf(error, error_size, "%s", map.error());
    return result;
}

}  // namespace

int PqmMakeMapFromText(const PqmResolverContext* context, const char* text, size_t length, const char* map_path,
                       char* error, size_t error_size) {
    // A null text passes as an empty configuration, which Parse accepts, and the map then holds no
    // servers.
    return MakeMap(context, nullptr, text, length, map_path, error, error_size);
}

int PqmMakeMapFromFile(const PqmResolverContext* context, const char* config_path, const char* map_path, char* error,
                       size_t error_size) {
    // MakeMap takes a null config_path to mean text input, so it has to be caught here, or an
    // empty configuration would be applied to the map.
    if (config_path == nullptr) {
        if (error != nullptr && error_size > 0) std::snprintf(error, error_size, "failed to parse file: no path");
        return -11;
    }
    return MakeMap(context, config_path, nullptr, 0, map_path, error, error_size);
}
