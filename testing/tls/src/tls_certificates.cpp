/*
 * Generates the test certificates with a shell script, keeps their DER bytes in memory, and
 * carries records between two TLS sessions without a socket. Handshake alternates the two sides
 * and calls Exchange after each step, so that each finds its peer's latest output waiting.
 */
#include "testing/tls/tls_certificates.h"

#include <cstdlib>
#include <stdexcept>

namespace vextest::tls {

Certificates::Certificates() {
    const std::string command = std::string("sh ") + VEX_TEST_CERTS_SCRIPT + " " + dir_.path().string();
    if (std::system(command.c_str()) != 0) throw std::runtime_error("the test certificates could not be made");
    // Five names with two files each give ten entries; a missing file makes ReadFile throw.
    for (const char* name : {"ca", "ca2", "server", "server2", "client"}) {
        for (const std::string file : {std::string(name) + ".der", std::string(name) + ".key.der"}) {
            const std::string bytes = ReadFile(dir_.path() / file);
            der_.emplace_back(file, std::vector<uint8_t>(bytes.begin(), bytes.end()));
        }
    }
}

const Certificates& Certificates::Get() {
    // Initialised on first use, so the script runs once; if the constructor throws, the next call
    // tries again.
    static const Certificates certificates;
    return certificates;
}

const std::vector<uint8_t>& Certificates::Der(const std::string& name) const {
    for (const auto& [file, bytes] : der_) {
        // Der("server") matches "server.der", while KeyDer("server") asks for "server.key" and so
        // matches "server.key.der". The returned reference stays valid because der_ is not changed
        // after construction.
        if (file == name + ".der") return bytes;
    }
    throw std::out_of_range("no test certificate " + name);
}

::netweave::ByteRange Range(const std::vector<uint8_t>& bytes) { return {bytes.data(), bytes.data() + bytes.size()}; }

::netweave::ByteRange Range(std::string_view text) {
    const auto* begin = reinterpret_cast<const uint8_t*>(text.data());
    return {begin, begin + text.size()};
}

void Exchange(::netweave::ISecureSession* a, ::netweave::ISecureSession* b) {
    uint8_t buffer[32768];
    // Input given to one session may make it produce output, so the rounds go on until one passes
    // in which neither side had anything.
    for (bool moved = true; moved;) {
        moved = false;
        for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
            ::netweave::MutableByteRange out{buffer, buffer + sizeof buffer};
            // The range goes in spanning the whole buffer; coming back empty, it means there is
            // nothing to send.
            from->GetNetworkOutput(out);
            if (out.end != out.begin) {
                moved = true;
                to->ProcessNetworkInput({out.begin, out.end});
            }
        }
    }
}

std::pair<::oxa::result_t, ::oxa::result_t> Handshake(::netweave::ISecureSession* client,
                                                  ::netweave::ISecureSession* server) {
    constexpr ::oxa::result_t kMore = ::netweave::secure_result::WouldBlock;
    ::oxa::result_t client_rc = kMore;
    ::oxa::result_t server_rc = kMore;
    // The cap of ten rounds ends a handshake in which a side keeps answering WouldBlock; that code
    // is then returned for it. A side that has answered 0 is not called again.
    for (int step = 0; step < 10 && (client_rc == kMore || server_rc == kMore); ++step) {
        if (client_rc != 0) client_rc = client->Handshake();
        Exchange(client, server);
        if (server_rc != 0) server_rc = server->Handshake();
        Exchange(client, server);
    }
    return {client_rc, server_rc};
}

}  // namespace vextest::tls
