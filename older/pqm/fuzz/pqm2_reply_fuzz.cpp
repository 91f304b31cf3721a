// Arbitrary reply packets through the parser and through a receive. An odd first byte makes the
// harness give the packet the right length, version, host id, operation number and trailer, so
// that the checks pass and the results are read; the other half meets the checks as it comes.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "pqm/pqm2_client.h"

namespace {

struct Harness {
    Harness() {
        server_port = pqmfuzz::BindLoopback(&server);
        path = pqmfuzz::Folder() + "/pqm2.map";
        const std::string config = "Pqm2Server 127.0.0.1:" + std::to_string(ntohs(server_port)) + "\n";
        PqmMakeMap2FromText(vex_get_allocator(), config.data(), config.size(), path.c_str());
        std::memset(&record, 0, sizeof record);
        std::snprintf(record.path, sizeof record.path, "%s", path.c_str());
        ready = Pqm2_init(&record) == 0;
    }
    int server = -1;
    uint16_t server_port = 0;
    std::string path;
    pqm2_client_t record;
    bool ready = false;
};

void Complete(const pqm2_client_t& record, uint8_t* packet, size_t length, const uint8_t* operation) {
    const uint16_t field = htons(static_cast<uint16_t>(length));
    std::memcpy(packet + 4, &field, 2);
    packet[6] = 2;
    packet[7] = static_cast<uint8_t>(packet[7] % 7);
    if (operation != nullptr) std::memcpy(packet + 8, operation, 4);
    std::memcpy(packet + 12, &record.host_id, 4);
    Pqm2Trailer(record.key, packet, length, packet + length - kPqm2Trailer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness harness;
    if (!harness.ready || size < 1) return 0;
    const bool complete = (data[0] & 1) != 0;
    const size_t length = std::min(size - 1, kPqm2MaxPacket);
    uint8_t packet[kPqm2MaxPacket];
    std::memcpy(packet, data + 1, length);
    if (complete && length >= 64) Complete(harness.record, packet, length, nullptr);
    query_res_t result{};
    Pqm2_parse_reply(&harness.record, &result, packet, length);

    // The same bytes as a datagram from the server the query went to.
    Pqm2SetPair pair{};
    pair.major.hh.nh = static_cast<uint8_t>(1 + data[0] % 10);
    if (Pqm2_send(&harness.record, 1, &pair, 1, nullptr) != 1) return 0;
    uint8_t drained[kPqm2MaxPacket];
    while (recv(harness.server, drained, sizeof drained, MSG_DONTWAIT) > 0) {
    }
    if (complete && length >= 64) Complete(harness.record, packet, length, harness.record.slots[0].packet + 8);
    sockaddr_in client{};
    socklen_t client_length = sizeof client;
    getsockname(harness.record.socket, reinterpret_cast<sockaddr*>(&client), &client_length);
    client.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(harness.server, packet, length, 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
    query_res_t results[MAX_QUERIES];
    Pqm2_receive(&harness.record, results, MAX_QUERIES, 0);
    return 0;
}
