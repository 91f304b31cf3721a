#pragma once

// What the checksum client's fuzz targets and benchmarks share: a private temporary folder removed
// at exit, a UDP socket of their own on 127.0.0.1, and a resolver that answers every name with the
// loopback address.

#include <arpa/inet.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "VEXDNSResolver.h"

namespace pqmfuzz {

inline const std::string& Folder() {
    static const std::string folder = [] {
        char name[] = "/tmp/pqm-fuzz-XXXXXX";
        const char* made = mkdtemp(name);
        std::string path = made != nullptr ? made : "/tmp";
        static std::string removed;
        removed = path;
        atexit([] {
            const std::string command = "rm -rf '" + removed + "'";
            if (removed != "/tmp" && system(command.c_str()) != 0) {
            }
        });
        return path;
    }();
    return folder;
}

inline void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) return;
    if (size > 0) fwrite(data, 1, size, file);
    fclose(file);
}

// A UDP socket bound to a free port of 127.0.0.1; the port in network order.
inline uint16_t BindLoopback(int* fd) {
    *fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(*fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(*fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address.sin_port;
}

inline int ResolveToLoopback(void*, VEXDNSRequest* requests, unsigned count, unsigned) {
    for (unsigned i = 0; i < count; ++i) {
        const uint32_t address = htonl(INADDR_LOOPBACK);
        std::memcpy(&requests[i].address, &address, 4);
        requests[i].status = 0;
    }
    return 0;
}

}  // namespace pqmfuzz
