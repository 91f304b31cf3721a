#pragma once

// Shared pieces of the checksum client's tests: a resolver that answers every name with a loopback
// address, a fake clock behind the client's seams, and state files made from configuration text.

#include <cstdint>
#include <string>
#include <vector>

#include "VEXDNSResolver.h"
#include "pqm/pqm2_client.h"
#include "pqm/pqm_client.h"
#include "pqm/pqm_map_file.h"
#include "pqm/pqm_seams.h"

namespace pqmtest {

// Dotted quads to their address, any other name to 127.0.0.1; "unresolvable" fails.
struct FakeResolver {
    FakeResolver();
    VEXDNSResolver handle;
    PqmResolverContext context;
    int calls = 0;
};

// Installs a clock that stands still except where a wait passes time: a wait polls the descriptor
// for at most 200 real ms and, when nothing came, moves the clock on by its whole time-out.
// Fixed host inputs: host id 7, host name "vex", pid as the system's.
class FakeClock {
public:
    explicit FakeClock(int64_t start_seconds = 1700000000);
    ~FakeClock();
    int64_t micros() const;
    void Advance(int64_t micros);
    // The time-outs of the waits that passed without anything coming, in order.
    std::vector<int>& waits();
};

// Applies a configuration text to the state file at path; true when MakeMapFromText would give 1.
bool ApplyText(const std::string& path, const std::string& text, FakeResolver& resolver);

// "PqmServers 127.0.0.1:<port>" and the other keys of a client configuration.
std::string ConfigFor(uint16_t port, const char* thoroughness, const char* password = "");

// Marks every slot answered at the given rtt, slot 0 current and the reshuffle just done, so that
// a request goes straight to its server.
void MarkMeasured(PqmMapFile& map, uint32_t rtt = 1000);

// count records of the kind with digests 0x11.., 0x22.., ...
std::string Records(int count, uint8_t kind = 2);

// A set pair whose major set holds nh consecutive hashes from first.
Pqm2SetPair ConsecutivePair(int nh, uint32_t first);

// Whether Pqm2_init accepts the second generation's state file at path.
bool SecondGenerationUsable(const char* path);

// The answer of the server on 127.0.0.1:port to a packet sent from a socket of its own; empty
// when none came within a second.
std::vector<uint8_t> AskServer(uint16_t port, const uint8_t* packet, size_t length);

}  // namespace pqmtest
