#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/local_server.h"
#include "testing/temp_dir.h"

namespace vextest {

// What a DnsServer answers. Names under none of the zones are not answered by it (every query
// must fall under a zone, or be forwarded to a listener), so nothing ever leaves 127.0.0.1.
struct DnsZoneData {
    std::vector<std::string> zones;  // answered locally: unknown names get NXDOMAIN
    struct Host {
        std::string name;
        std::string address;
    };
    std::vector<Host> hosts;  // A or AAAA records, with their PTR records (--host-record)
    struct Txt {
        std::string name;
        std::vector<std::string> strings;  // one record of several character-strings, none with a comma
    };
    std::vector<Txt> txts;
    struct Mx {
        std::string name;
        std::string exchange;
        int preference;
    };
    std::vector<Mx> mxs;
    struct Ptr {
        std::string name;  // the full reverse name
        std::string target;
    };
    std::vector<Ptr> ptrs;
    struct Address {
        std::string domain;  // every name at or below it answers the address
        std::string address;
    };
    std::vector<Address> addresses;
    struct Forward {
        std::string zone;
        uint16_t port;  // on 127.0.0.1
    };
    std::vector<Forward> forwards;  // --server=/<zone>/127.0.0.1#<port>
    // 53 inside a private network (the system resolver's port); 0 for a free one.
    uint16_t port = 0;
    // Without it dnsmasq rotates the records of one name between answers.
    bool no_round_robin = false;
};

// dnsmasq on 127.0.0.1 and a free port (or the zone data's), logging its queries into a file of its
// own folder.
class DnsServer {
public:
    explicit DnsServer(const DnsZoneData& data);
    ~DnsServer();
    DnsServer(const DnsServer&) = delete;
    DnsServer& operator=(const DnsServer&) = delete;

    uint16_t port() const { return server_->port(); }
    // "127.0.0.1:<port>", as the resolver's server list takes it.
    std::string ServerCsv() const;
    // Queries the server received so far; with a name, only those of that name (exact letters).
    size_t QueryCount(const std::string& name = "") const;
    // Queries of one record type ("A", "AAAA", "PTR") for the name.
    size_t QueryCount(const std::string& type, const std::string& name) const;

private:
    TempDir dir_;
    std::unique_ptr<LocalServer> server_;
};

// A UDP socket on 127.0.0.1 that receives and never answers: the far end of every time-out test.
class SilentUdpListener {
public:
    SilentUdpListener();
    ~SilentUdpListener();
    SilentUdpListener(const SilentUdpListener&) = delete;
    SilentUdpListener& operator=(const SilentUdpListener&) = delete;

    uint16_t port() const { return port_; }
    std::string ServerCsv() const;

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace vextest
