/*
 * Replaces the clock, socket waits, host identity and name resolution with predictable ones, and
 * builds the configurations, records and packets that tests send. A FakeClock installs its
 * functions through PqmSetSeams and takes them out on destruction. Its time and list of waits are
 * file-wide variables, so two clocks alive at once would share them.
 */
#include "pqm_test_support.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace pqmtest {

namespace {

// Literal IPv4 addresses resolve to themselves, "unresolvable" fails through its own status, and
// other names become the loopback address. The function returns 0 even then, so callers must look
// at each request.
int Resolve(void* user, VEXDNSRequest* requests, unsigned count, unsigned) {
    auto* resolver = static_cast<FakeResolver*>(user);
    for (unsigned i = 0; i < count; ++i) {
        ++resolver->calls;
        VEXDNSRequest& r = requests[i];
        in_addr address{};
        if (std::strcmp(r.name, "unresolvable") == 0) {
            r.status = 1;
            continue;
        }
        if (inet_pton(AF_INET, r.name, &address) != 1) address.s_addr = htonl(INADDR_LOOPBACK);
        std::memcpy(&r.address, &address, 4);
        r.status = 0;
    }
    return 0;
}

int64_t g_micros = 0;
std::vector<int> g_waits;

void Now(timeval* out) {
    out->tv_sec = static_cast<time_t>(g_micros / 1000000);
    out->tv_usec = static_cast<suseconds_t>(g_micros % 1000000);
}

int Wait(int fd, short events, int timeout_ms) {
    pollfd entry{fd, events, 0};
    // The real wait is capped at 200 ms, but silence moves the fake time by the full amount: 7000
    // ms pass in a fifth of a second. When the socket is ready, the fake time stands still.
    const int ready = poll(&entry, 1, std::min(timeout_ms, 200));
    if (ready == 0) {
        g_micros += int64_t{timeout_ms} * 1000;
        g_waits.push_back(timeout_ms);
    }
    return ready;
}

long HostId() { return 7; }

int HostName(char* buffer, size_t size) {
    std::snprintf(buffer, size, "vex");
    return 0;
}

pid_t ProcessId() { return getpid(); }

}  // namespace

// The handle stores this and the context points at the handle, so a copy would still refer to the
// original object.
FakeResolver::FakeResolver() : handle{Resolve, this}, context{nullptr, &handle} {}

FakeClock::FakeClock(int64_t start_seconds) {
    g_micros = start_seconds * 1000000;
    g_waits.clear();
    // Static because the installed pointer is used after the constructor has returned.
    static const PqmSeams seams = {Now, Wait, HostId, HostName, ProcessId};
    PqmSetSeams(&seams);
}

FakeClock::~FakeClock() { PqmSetSeams(nullptr); }

int64_t FakeClock::micros() const { return g_micros; }

void FakeClock::Advance(int64_t micros) { g_micros += micros; }

std::vector<int>& FakeClock::waits() { return g_waits; }

bool ApplyText(const std::string& path, const std::string& text, FakeResolver& resolver) {
    return PqmMakeMapFromText(&resolver.context, text.data(), text.size(), path.c_str(), nullptr, 0) == 1;
}

std::string ConfigFor(uint16_t port, const char* thoroughness, const char* password) {
    std::string text = "PqmSenderID 42\nPqmServers 127.0.0.1:" + std::to_string(port) + "\nPqmThoroughness " +
                       thoroughness + "\n";
    if (password[0] != '\0') text += std::string("PqmSenderPsw ") + password + "\n";
    return text;
}

void MarkMeasured(PqmMapFile& map, uint32_t rtt) {
    PqmMapHeader* h = map.header();
    for (int i = 0; i < h->servers_number; ++i) h->slots[i].rtt = rtt;
    h->server_index = 0;
    // Takes the time from the installed seams, so a FakeClock must exist before this call if the
    // test relies on one.
    timeval now;
    PqmGetSeams().now(&now);
    h->last_reshuffled = static_cast<uint32_t>(now.tv_sec);
}

// Each record is 17 bytes: the kind, then 16 equal bytes, 0x11 for the first record and 0x22 for
// the second.
std::string Records(int count, uint8_t kind) {
    std::string records;
    for (int i = 0; i < count; ++i) {
        records += static_cast<char>(kind);
        records += std::string(16, static_cast<char>(0x11 * (i + 1)));
    }
    return records;
}

Pqm2SetPair ConsecutivePair(int nh, uint32_t first) {
    Pqm2SetPair pair{};
    pair.major.hh.nh = static_cast<uint8_t>(nh);
    for (int i = 0; i < nh; ++i) pair.major.hashes[i] = first + static_cast<uint32_t>(i);
    return pair;
}

bool SecondGenerationUsable(const char* path) {
    pqm2_client_t record{};
    std::snprintf(record.path, sizeof record.path, "%s", path);
    record.flags = kPqm2NoSocket;
    const bool usable = Pqm2_init(&record) == 0;
    Pqm2_close(&record);
    return usable;
}

// Any failure, or a second without a reply, gives an empty vector.
std::vector<uint8_t> AskServer(uint16_t port, const uint8_t* packet, size_t length) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<uint8_t> reply(4096);
    ssize_t got = -1;
    pollfd ready{fd, POLLIN, 0};
    if (fd >= 0 && sendto(fd, packet, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0 &&
        poll(&ready, 1, 1000) == 1)
        got = recv(fd, reply.data(), reply.size(), 0);
    if (fd >= 0) close(fd);
    reply.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return reply;
}

}  // namespace pqmtest
