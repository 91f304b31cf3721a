#pragma once

// The TLS tests' certificates, made once per process by make_test_certs.sh in a temporary folder,
// and the moving of records between two TLS sessions over memory.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "netweave/secure_transport.h"
#include "testing/temp_dir.h"

namespace vextest::tls {

class Certificates {
public:
    static const Certificates& Get();
    std::filesystem::path Pem(const std::string& name) const { return dir_.path() / (name + ".pem"); }
    std::filesystem::path Key(const std::string& name) const { return dir_.path() / (name + ".key"); }
    // The certificate's DER, and the key's (PKCS#8).
    const std::vector<uint8_t>& Der(const std::string& name) const;
    const std::vector<uint8_t>& KeyDer(const std::string& name) const { return Der(name + ".key"); }

private:
    Certificates();
    TempDir dir_;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> der_;
};

::netweave::ByteRange Range(const std::vector<uint8_t>& bytes);
::netweave::ByteRange Range(std::string_view text);

// Moves what each session has for the network to the other until neither has anything.
void Exchange(::netweave::ISecureSession* a, ::netweave::ISecureSession* b);
// Handshake steps on both sides until both answer 0 or a step fails; the last answers.
std::pair<::oxa::result_t, ::oxa::result_t> Handshake(::netweave::ISecureSession* client, ::netweave::ISecureSession* server);

}  // namespace vextest::tls
