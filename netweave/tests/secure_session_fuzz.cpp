// Arbitrary bytes as network input to a fresh server session, or to a client session after its
// hello (the first byte chooses); every answer must be one of the session's mapped codes.
#include <cstdint>
#include <cstdlib>

#include "netweave/secure_transport.h"
#include "secure_transport/secure_logic_factory.h"
#include "testing/oxa/counting_allocator.h"
#include "testing/oxa/recording_tracer.h"
#include "testing/oxa/test_locator.h"
#include "testing/tls/tls_certificates.h"

namespace {

using vextest::tls::Certificates;
using vextest::tls::Range;

struct Host {
    Host() {
        locator.Provide(oxa::IAllocator::iid, &allocator);
        locator.Provide(oxa::ITracer::iid, &tracer);
    }
    vextest::oxa::CountingAllocator allocator;
    vextest::oxa::RecordingTracer tracer{0};  // keeps nothing over a long run
    vextest::oxa::TestServiceLocator locator;
};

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

struct Fixture {
    Fixture() {
        oxa::IObject* object = nullptr;
        if (netweave::CreateInitializedSecureLogicFactory(&host.locator, &object) != 0) std::abort();
        logic = static_cast<netweave::ISecureLogicFactory*>(object);
        const Certificates& certs = Certificates::Get();
        ca = Range(certs.Der("ca"));
        chain = Range(certs.Der("server"));
        client = {{&ca, &ca + 1}, netweave::kNoVerifyDepth, {}, {}, 0};
        const netweave::SecureServerParams params{{&chain, &chain + 1}, Range(certs.KeyDer("server")), 0, {},
                                                  netweave::kNoVerifyDepth, 0};
        if (logic->CreateServerSession({&params, netweave::SecureServerParams::typeId}, &server) != 0) std::abort();
    }
    ~Fixture() {
        server->Release();
        logic->Release();
    }
    Host host;
    netweave::ISecureLogicFactory* logic = nullptr;
    netweave::ISecureServerSession* server = nullptr;
    netweave::ByteRange ca{}, chain{};
    netweave::SecureClientParams client{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    if (size == 0) return 0;
    netweave::ISecureSession* session = nullptr;
    if (data[0] & 1) {
        if (fixture.logic->CreateClientSession({&fixture.client, netweave::SecureClientParams::typeId}, &session) != 0)
            std::abort();
        Check(session->Handshake());
        uint8_t hello[4096];
        netweave::MutableByteRange out{hello, hello + sizeof hello};
        session->GetNetworkOutput(out);
    } else if (fixture.server->AcceptSession(&session) != 0) {
        std::abort();
    }
    if (session->ProcessNetworkInput({data + 1, data + size}) != 0) std::abort();
    uint8_t buffer[4096];
    for (int round = 0; round < 16; ++round) {
        const oxa::result_t handshake = session->Handshake();
        Check(handshake);
        netweave::MutableByteRange plain{buffer, buffer + sizeof buffer};
        const oxa::result_t read = session->ReadApplicationData(plain);
        Check(read);
        netweave::MutableByteRange out{buffer, buffer + sizeof buffer};
        session->GetNetworkOutput(out);
        if (read != 0 && (handshake != 0 || read != 0) && out.end == out.begin) break;
    }
    session->Release();
    return 0;
}
