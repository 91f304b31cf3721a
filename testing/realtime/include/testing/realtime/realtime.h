#pragma once

// Test support of the real-time library: the records' Python encoder, per-run certificates, the
// HTTPS delivery server, an authenticating HTTP proxy and a datagram sender.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/local_server.h"

namespace vextest {

// The bytes rt_records.py encodes: kind "packets", "internal" or "base" and its JSON value.
// Throws std::runtime_error when the encoder fails.
std::string RtEncode(const std::string& kind, const std::string& json);

// A CA with a server certificate it signs (subjectAltName DNS:rt.test, IP:127.0.0.1), and a
// second server certificate from another CA, made with the openssl command in dir.
struct TestCertificates {
    std::filesystem::path ca;
    std::filesystem::path server_cert;
    std::filesystem::path server_key;
    std::filesystem::path other_cert;
    std::filesystem::path other_key;
    std::string ca_line;  // the CA's PEM text without its line feeds
};
TestCertificates MakeTestCertificates(const std::filesystem::path& dir);

// delivery_server.py on a free port; its script and request log live in dir under the name.
class DeliveryServer {
public:
    DeliveryServer(const std::filesystem::path& dir, const std::string& name, const std::filesystem::path& cert,
                   const std::filesystem::path& key, const std::string& script = "{}");
    void SetScript(const std::string& json);
    std::string Log() const;
    uint16_t port() const { return server_->port(); }

private:
    std::filesystem::path script_;
    std::filesystem::path log_;
    std::unique_ptr<LocalServer> server_;
};

// tinyproxy in the foreground on a free port, with Basic authentication when a user is given.
class AuthProxy {
public:
    AuthProxy(const std::filesystem::path& dir, const std::string& user, const std::string& password);
    std::string Log() const;
    uint16_t port() const { return server_->port(); }

private:
    std::filesystem::path log_;
    std::unique_ptr<LocalServer> server_;
};

// Sends each string as one datagram to 127.0.0.1:port from a Python sender, in order.
void SendDatagrams(uint16_t port, const std::vector<std::string>& datagrams);

std::string ToHex(const std::string& bytes);

}  // namespace vextest
