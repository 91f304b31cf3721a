/*
 * Turns zone data into a dnsmasq command line, runs it as a child server and counts queries by
 * scanning the log it writes. Each count reads the whole file again, so it covers what dnsmasq has
 * logged by then. The silent listener is just a bound UDP socket that is never read: because the
 * port is open, a client sees no port-unreachable error and has to run into its own time-out.
 */
#include "testing/dns/dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

namespace vextest {

namespace {

// Started as root, dnsmasq would switch to an unprivileged user, who may not be able to write the
// log in this folder; naming the current user avoids the switch. An id without a passwd entry
// falls back to root.
std::string UserName() {
    const passwd* entry = getpwuid(geteuid());
    return entry != nullptr ? entry->pw_name : "root";
}

}  // namespace

DnsServer::DnsServer(const DnsZoneData& data) {
    // The empty configuration, --no-resolv and --no-hosts keep the machine's own settings out of
    // the answers. Staying in the foreground keeps dnsmasq the process that LocalServer started
    // instead of a detached daemon.
    std::vector<std::string> argv = {
        "dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
        "--bind-interfaces", "--listen-address=127.0.0.1", "--port={port}", "--log-queries",
        "--log-facility=" + (dir_ / "queries.log").string(), "--pid-file=", "--user=" + UserName(),
    };
    if (data.no_round_robin) argv.push_back("--no-round-robin");
    for (const auto& zone : data.zones) argv.push_back("--local=/" + zone + "/");
    for (const auto& host : data.hosts) argv.push_back("--host-record=" + host.name + "," + host.address);
    for (const auto& txt : data.txts) {
        std::string arg = "--txt-record=" + txt.name;
        // Commas separate the character-strings, so x and y for the name t give
        // --txt-record=t,x,y. That is why no string may hold a comma.
        for (const auto& text : txt.strings) arg += "," + text;
        argv.push_back(arg);
    }
    for (const auto& mx : data.mxs) {
        argv.push_back("--mx-host=" + mx.name + "," + mx.exchange + "," + std::to_string(mx.preference));
    }
    for (const auto& ptr : data.ptrs) argv.push_back("--ptr-record=" + ptr.name + "," + ptr.target);
    for (const auto& address : data.addresses) argv.push_back("--address=/" + address.domain + "/" + address.address);
    for (const auto& forward : data.forwards) {
        argv.push_back("--server=/" + forward.zone + "/127.0.0.1#" + std::to_string(forward.port));
    }
    server_ = std::make_unique<LocalServer>(argv, Protocol::kUdp, std::chrono::seconds(10), data.port);
}

DnsServer::~DnsServer() = default;

std::string DnsServer::ServerCsv() const { return "127.0.0.1:" + std::to_string(port()); }

size_t DnsServer::QueryCount(const std::string& name) const {
    std::ifstream log(dir_ / "queries.log");
    size_t count = 0;
    for (std::string line; std::getline(log, line);) {
        // Only query lines have this mark, so logged replies and forwards are not counted.
        const size_t at = line.find(": query[");
        if (at == std::string::npos) continue;
        if (name.empty()) {
            ++count;
            continue;
        }
        const size_t begin = line.find("] ", at);
        const size_t end = line.find(" from ", at);
        // Skips the two characters of "] " and compares the whole name: in "query[A] a.test from"
        // the length is 6, and b.a.test does not match a.test.
        if (begin != std::string::npos && end != std::string::npos && line.compare(begin + 2, end - begin - 2, name) == 0) {
            ++count;
        }
    }
    return count;
}

size_t DnsServer::QueryCount(const std::string& type, const std::string& name) const {
    std::ifstream log(dir_ / "queries.log");
    // The bracket and " from " close off both ends, so A does not match AAAA and a.test does not
    // match a.test.org.
    const std::string wanted = ": query[" + type + "] " + name + " from ";
    size_t count = 0;
    for (std::string line; std::getline(log, line);) count += line.find(wanted) != std::string::npos ? 1 : 0;
    return count;
}

SilentUdpListener::SilentUdpListener() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    // The port in addr is still 0, so the kernel picks a free one and getsockname writes it back
    // into addr.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        // close may overwrite errno, so it is saved first. The destructor does not run when a
        // constructor throws, so the socket is closed here.
        const int error = errno;
        close(fd_);
        throw std::system_error(error, std::generic_category(), "bind");
    }
    port_ = ntohs(addr.sin_port);
}

SilentUdpListener::~SilentUdpListener() {
    if (fd_ >= 0) close(fd_);
}

std::string SilentUdpListener::ServerCsv() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace vextest
