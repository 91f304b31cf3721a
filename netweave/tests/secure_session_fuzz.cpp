// Arbitrary bytes as network input to a fresh server session, or to a client session after its
// hello (the first byte chooses); every answer must be one of the session's mapped codes.
#include <cstdint>
#include <cstdlib>

#include "netweave/secure_transport.h"
#include "testing/tls/memory_sessions.h"

namespace {

bool Mapped(oxa::result_t rc) {
    switch (static_cast<uint32_t>(rc)) {
        case 0: case 0x20010001: case 0x80020227: case 0x80020223: case 0x80020228: case 0x80000040:
        case 0x8000004b:
            return true;
        default:
            return false;
    }
}

void Check(oxa::result_t rc) {
    if (!Mapped(rc)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static vextest::tls::MemorySessions sessions;
    if (size == 0) return 0;
    netweave::ISecureSession* session = (data[0] & 1) ? sessions.NewClient() : sessions.NewAccepted();
    if (!session) std::abort();
    uint8_t buffer[4096];
    if (data[0] & 1) {
        Check(session->Handshake());
        netweave::MutableByteRange hello{buffer, buffer + sizeof buffer};
        session->GetNetworkOutput(hello);
    }
    if (session->ProcessNetworkInput({data + 1, data + size}) != 0) std::abort();
    for (int round = 0; round < 16; ++round) {
        const oxa::result_t handshake = session->Handshake();
        Check(handshake);
        netweave::MutableByteRange plain{buffer, buffer + sizeof buffer};
        const oxa::result_t read = session->ReadApplicationData(plain);
        Check(read);
        netweave::MutableByteRange out{buffer, buffer + sizeof buffer};
        session->GetNetworkOutput(out);
        if (read != 0 && out.end == out.begin) break;  // neither made progress
    }
    session->Release();
    return 0;
}
