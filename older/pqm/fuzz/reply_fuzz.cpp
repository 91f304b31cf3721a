// Arbitrary datagrams as the reply to a pending QUERY. The first input byte steers how much of the
// reply is made right, so that every check can be passed: bit 0 copies the request's first 21
// bytes (headers up to the attempt number), bit 1 recomputes the authenticator. The "server" is a
// socket of this process on 127.0.0.1; the clock moves on only when a wait finds nothing.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "older_engine/md5.h"
#include "pqm/pqm_client.h"
#include "VEXDNSResolver.h"
#include "pqm/pqm_seams.h"

namespace {

int server_fd = -1;
const uint8_t* input = nullptr;
size_t input_size = 0;
bool pending = false;
int64_t fake_micros = 1700000000LL * 1000000;

void Now(timeval* out) {
    out->tv_sec = static_cast<time_t>(fake_micros / 1000000);
    out->tv_usec = static_cast<suseconds_t>(fake_micros % 1000000);
}

// Answers the request once with the input, then waits briefly for real.
int Wait(int fd, short events, int timeout_ms) {
    if ((events & POLLIN) != 0 && pending) {
        pending = false;
        uint8_t request[2048];
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        pollfd entry{server_fd, POLLIN, 0};
        if (poll(&entry, 1, 100) > 0) {
            const ssize_t got = recvfrom(server_fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from),
                                         &from_length);
            if (got >= 40 && input_size > 0) {
                std::vector<uint8_t> reply;
                if ((input[0] & 1) != 0) reply.assign(request, request + 21);
                reply.insert(reply.end(), input + 1, input + input_size);
                if ((input[0] & 2) != 0 && reply.size() >= 40) {
                    uint8_t key[32] = {};
                    std::memcpy(key, reply.data(), 8);
                    Md5::Context context;
                    Md5::Init(&context);
                    Md5::Update(&context, key, sizeof key);
                    Md5::Update(&context, reply.data(), static_cast<uint32_t>(reply.size() - 16));
                    Md5::Final(reply.data() + reply.size() - 16, &context);
                }
                sendto(server_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_length);
            }
        }
    }
    pollfd entry{fd, events, 0};
    const int ready = poll(&entry, 1, std::min(timeout_ms, 20));
    if (ready == 0) fake_micros += int64_t{timeout_ms} * 1000;
    return ready;
}

long HostId() { return 1; }
int HostName(char* buffer, size_t size) {
    std::snprintf(buffer, size, "fuzz");
    return 0;
}
pid_t ProcessId() { return getpid(); }

PqmClient* Client() {
    static PqmClient* client = [] {
        static const PqmSeams seams = {Now, Wait, HostId, HostName, ProcessId};
        PqmSetSeams(&seams);
        const uint16_t port = pqmfuzz::BindLoopback(&server_fd);
        const std::string path = pqmfuzz::Folder() + "/reply.map";
        const std::string text = "PqmServers 127.0.0.1:" + std::to_string(ntohs(port)) + "\nPqmThoroughness LOW\n";
        static VEXDNSResolver resolver{pqmfuzz::ResolveToLoopback, nullptr};
        static PqmResolverContext context{vex_get_allocator(), &resolver};
        PqmMakeMapFromText(&context, text.data(), text.size(), path.c_str(), nullptr, 0);
        auto* made = new PqmClient();
        made->Construct(&context, vex_get_allocator(), path.c_str());
        return made;
    }();
    return client;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PqmClient* client = Client();
    PqmMapHeader* h = client->map_file().header();
    h->slots[0].address = htonl(INADDR_LOOPBACK);
    h->slots[0].rtt = 1000;
    h->server_index = 0;
    h->state_flags = 0;
    h->reshuffle_number = 0;
    h->reshuffle_index = -1;
    h->last_reshuffled = static_cast<uint32_t>(fake_micros / 1000000);
    input = data;
    input_size = size;
    pending = true;
    const uint8_t records[34] = {2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 7};
    uint16_t value = 0;
    const int result = client->Query(records, 2, &value, 50);
    // The slot is current and measured, so only the transaction's own outcomes remain.
    if (result != 1 && result != 0 && result != -2 && result != -1) abort();
    // A header made right leaves the body's first two bytes as the verdict.
    if (result == 1 && (data[0] & 1) != 0 && size >= 6 && value != (data[4] << 8 | data[5])) abort();
    return 0;
}
