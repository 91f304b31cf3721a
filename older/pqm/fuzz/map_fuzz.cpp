// Arbitrary bytes as a state file: opened, validated, converted, dumped and read by a client
// without reading outside the mapping. An odd first byte sizes the file to one page, so that the
// later steps see the bytes at all.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz_support.h"
#include "pqm/pqm_client.h"
#include "pqm/pqm_map_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = pqmfuzz::Folder() + "/pqm.map";
    unlink(path.c_str());
    std::vector<uint8_t> bytes(data, data + size);
    if (size > 0 && (data[0] & 1) != 0) bytes.resize(static_cast<size_t>(sysconf(_SC_PAGESIZE)));
    pqmfuzz::WriteFile(path, bytes.data(), bytes.size());
    static FILE* sink = fopen("/dev/null", "w");
    {
        PqmMapFile map;
        map.Construct(vex_get_allocator(), path.c_str());
        if (map.mapped_ok()) {
            if (map.IsValid() && map.header()->map_version != kPqmMapVersion) abort();
            map.Dump(sink);
            PqmServerSlot slots[kPqmMaxServerRecords];
            map.CopyServers(slots, kPqmMaxServerRecords);
        }
    }
    uint32_t operation = 0, noreply = 0;
    PqmMapFile::ReadCounters(vex_get_allocator(), path.c_str(), &operation, &noreply);
    // A request reads the whole server table. Every address is pointed at a socket of our own
    // that never answers, so nothing leaves the loopback.
    static int sink_fd = -1;
    static const uint16_t sink_port = pqmfuzz::BindLoopback(&sink_fd);
    PqmResolverContext context{vex_get_allocator(), nullptr};
    PqmClient client;
    if (client.Construct(&context, vex_get_allocator(), path.c_str())) {
        for (PqmServerSlot& slot : client.map_file().header()->slots) {
            if (slot.address != 0) slot.address = htonl(INADDR_LOOPBACK);
            if (slot.port != 0) slot.port = sink_port;
        }
        const uint8_t record[17] = {2};
        uint16_t value = 0;
        client.Query(record, 1, &value, 1);
        client.SendInfo(1, 1);
    }
    return 0;
}
