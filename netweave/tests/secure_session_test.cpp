// TLS sessions over memory: clients against openssl s_server, servers against s_client, the two
// talking to each other, and what bad parameters give.

#include <dlfcn.h>
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "netweave/module_classes.h"
#include "netweave/secure_transport.h"
#include "testing/netweave/host.h"
#include "testing/oxa_module.h"
#include "testing/tls/tls_certificates.h"
#include "tls_peers.h"

namespace netweave {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nwtest::Pump;
using TestCertificates = vextest::tls::Certificates;
using vextest::tls::Range;
using vextest::netweave::Host;

const fs::path kDist = VEX_DIST_DIR;

// The DER blobs of one set of parameters, kept alive with the records that point at them.
struct Blobs {
    std::vector<ByteRange> ranges;
    // The list points into the vector, so it holds only as long as this object lives and its
    // ranges do not change. No ranges give an empty list.
    BlobList List() const { return {ranges.data(), ranges.data() + ranges.size()}; }
};

// Copies no certificate bytes: the ranges point at the DER data kept by the test certificates.
Blobs DerOf(std::initializer_list<std::string> names) {
    Blobs blobs;
    for (const auto& name : names) blobs.ranges.push_back(Range(TestCertificates::Get().Der(name)));
    return blobs;
}

// Loads the library and makes one secure logic factory from it for each test. The parameter
// records and the blobs they point at are members, so they outlast the creation calls.
class SecureSessionTest : public ::testing::Test {
protected:
    SecureSessionTest() : module_(kDist / "libnetweave.so") {
        logic_ = module_.Create<ISecureLogicFactory>(&host_.locator, classes::SecureLogicFactory);
    }
    ~SecureSessionTest() override {
        // The test's own sessions are locals and have gone by now; the factory is the last object
        // and must go before the module is asked whether it can be unloaded.
        logic_.Reset();
        EXPECT_EQ(module_.can_unload_(), 0u);
    }

    // By default the client trusts the authority "ca", uses cipher mode 0 and has no certificate
    // of its own. Each call overwrites the blobs that Client and Server share, so a session must
    // take what it needs while it is created: a test that calls Server and then Client replaces
    // the server's chain under the first session.
    oxa::RefPtr<ISecureSession> Client(const std::string& ca = "ca", uint64_t cipherMode = 0,
                                       std::initializer_list<std::string> chain = {}, std::string key = "") {
        ca_ = DerOf({ca});
        chain_ = DerOf(chain);
        // An absent key becomes a range over an empty member vector, so the range still points at
        // something that lives on.
        const std::vector<uint8_t>& key_der = key.empty() ? empty_ : TestCertificates::Get().KeyDer(key);
        client_params_ = {ca_.List(), kNoVerifyDepth, chain_.List(), Range(key_der), cipherMode};
        oxa::RefPtr<ISecureSession> session;
        // The type id travels with the pointer, which lets the factory refuse a record of the
        // wrong kind.
        EXPECT_EQ(logic_->CreateClientSession({&client_params_, SecureClientParams::typeId}, session.Out()), 0);
        return session;
    }

    // Presents the "server" certificate with its key. The authority is passed in either case;
    // verifyClients alone decides whether clients are asked for a certificate.
    oxa::RefPtr<ISecureServerSession> Server(bool verifyClients, uint64_t cipherMode = 0) {
        chain_ = DerOf({"server"});
        ca_ = DerOf({"ca"});
        server_params_ = {chain_.List(), Range(TestCertificates::Get().KeyDer("server")),
                          static_cast<uint8_t>(verifyClients), ca_.List(), kNoVerifyDepth, cipherMode};
        oxa::RefPtr<ISecureServerSession> server;
        EXPECT_EQ(logic_->CreateServerSession({&server_params_, SecureServerParams::typeId}, server.Out()), 0);
        return server;
    }

    // Declared before the module, so it is destroyed after it: the library's objects use the
    // host's services until they go.
    Host host_;
    vextest::OxaModule module_;
    oxa::RefPtr<ISecureLogicFactory> logic_;
    Blobs ca_, chain_;
    std::vector<uint8_t> empty_;
    SecureClientParams client_params_{};
    SecureServerParams server_params_{};
};

// The arguments fix TLS 1.0 and make s_server send each line back reversed, so an answer proves
// that the text was decrypted at the other end. Extra arguments come last.
std::vector<std::string> ServerArgs(const std::string& leaf, std::initializer_list<std::string> extra = {}) {
    const auto& certs = TestCertificates::Get();
    std::vector<std::string> args = {"-tls1", "-rev", "-cert", certs.Pem(leaf).string(), "-key",
                                     certs.Key(leaf).string()};
    args.insert(args.end(), extra);
    return args;
}

TEST_F(SecureSessionTest, AClientTalksToAnOpensslServer) {
    auto client = Client();
    ASSERT_TRUE(client);
    // There is no peer yet, so the handshake can only prepare its hello and ask to be called
    // again.
    EXPECT_EQ(client->Handshake(), secure_result::WouldBlock);
    uint8_t hello[4096];
    // The range goes in as the room available and comes back with end moved to the end of what was
    // written.
    MutableByteRange out{hello, hello + sizeof hello};
    EXPECT_EQ(client->GetNetworkOutput(out), 0);
    // A TLS record header has 5 bytes, so anything longer carries content; 0x16 in the first byte
    // marks a handshake record.
    ASSERT_GT(out.end - out.begin, 5);
    EXPECT_EQ(hello[0], 0x16);

    nwtest::OpensslServer server(ServerArgs("server"));
    nwtest::Socket socket = nwtest::ConnectLoopback(server.port());
    ASSERT_EQ(send(socket.get(), hello, static_cast<size_t>(out.end - out.begin), 0), out.end - out.begin);
    Pump pump(client.get(), socket.get());
    // The hello was sent by hand before the pump existed, so the server's answer has to arrive
    // before the handshake can go on.
    ASSERT_TRUE(pump.Receive(5s));
    ASSERT_EQ(pump.Handshake(), 0) << server.peer().Output();

    uint8_t buffer[16];
    // With nothing to read, the range comes back as two null pointers and not as an empty piece of
    // the buffer.
    MutableByteRange nothing{buffer, buffer + sizeof buffer};
    EXPECT_EQ(client->ReadApplicationData(nothing), secure_result::WouldBlock);
    EXPECT_EQ(nothing.begin, nullptr);
    EXPECT_EQ(nothing.end, nullptr);
    EXPECT_EQ(client->ProcessNetworkInput({buffer, buffer}), 0);

    ASSERT_EQ(client->WriteApplicationData(Range("hello, tls\n")), 0);
    pump.Flush();
    // The ten characters of "hello, tls" come back reversed and the newline stays last, 11 bytes
    // in all.
    EXPECT_EQ(pump.Read(11), "slt ,olleh\n");
    // Our closing message is out but the server's has not come in, so the shutdown is not
    // complete.
    EXPECT_EQ(client->Shutdown(), secure_result::WouldBlock);
}

TEST_F(SecureSessionTest, AServerOfAnotherAuthorityIsRefusedAndNothingPassesAfterwards) {
    auto client = Client();
    nwtest::OpensslServer server(ServerArgs("server2"));
    nwtest::Socket socket = nwtest::ConnectLoopback(server.port());
    Pump pump(client.get(), socket.get());
    EXPECT_EQ(pump.Handshake(), secure_result::PeerNotVerified);
    // The refusal lasts: the same code comes back from a repeated handshake, a write and a read.
    EXPECT_EQ(client->Handshake(), secure_result::PeerNotVerified);
    EXPECT_EQ(client->WriteApplicationData(Range("secret\n")), secure_result::PeerNotVerified);
    // Sends whatever the refused write may have left behind, so that the wait below would notice
    // it.
    pump.Flush();
    uint8_t buffer[64];
    MutableByteRange plain{buffer, buffer + sizeof buffer};
    EXPECT_EQ(client->ReadApplicationData(plain), secure_result::PeerNotVerified);
    EXPECT_EQ(plain.begin, nullptr);
    // s_server reverses every line it gets: had one reached it, an answer would come back.
    EXPECT_FALSE(pump.Drain(300ms));
    // Shutdown does not repeat the verification code as the other calls do.
    EXPECT_NE(client->Shutdown(), secure_result::PeerNotVerified);
}

TEST_F(SecureSessionTest, ACipherModeOneClientSpeaksNullSha) {
    auto client = Client("ca", kCipherModeNullSha);
    // The server takes this one suite, so the handshake succeeds only if the client offers it.
    // NULL-SHA protects the data against changes but does not encrypt it.
    nwtest::OpensslServer server(ServerArgs("server", {"-cipher", "NULL-SHA"}));
    nwtest::Socket socket = nwtest::ConnectLoopback(server.port());
    Pump pump(client.get(), socket.get());
    ASSERT_EQ(pump.Handshake(), 0) << server.peer().Output();
    EXPECT_TRUE(server.peer().WaitFor("Ciphersuite: NULL-SHA")) << server.peer().Output();
}

TEST_F(SecureSessionTest, AClientCertificateWithoutItsKeyIsNotSent) {
    // The chain has a certificate but the key stays empty. Creating the session still works, and
    // the certificate is simply not presented.
    auto client = Client("ca", 0, {"client"});
    ASSERT_TRUE(client);
    // With -verify the server asks for a certificate but goes on without one, so the handshake
    // succeeds and its output shows what was sent.
    nwtest::OpensslServer server(ServerArgs("server", {"-verify", "1"}));
    nwtest::Socket socket = nwtest::ConnectLoopback(server.port());
    Pump pump(client.get(), socket.get());
    ASSERT_EQ(pump.Handshake(), 0) << server.peer().Output();
    EXPECT_TRUE(server.peer().WaitFor("No peer certificate")) << server.peer().Output();
}

// s_client against one accepted session on a loopback listener.
struct ClientPeer {
    // The listener is the first member, so its port is open before s_client starts. Accept then
    // waits for that connection. The -ign_eof argument keeps s_client connected when its input
    // ends.
    ClientPeer(std::initializer_list<std::string> extra) {
        const auto& certs = TestCertificates::Get();
        std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(listener.port()),
                                         "-tls1", "-CAfile", certs.Pem("ca").string(), "-ign_eof"};
        args.insert(args.end(), extra);
        peer = std::make_unique<nwtest::OpensslPeer>(args);
        socket = listener.Accept();
    }
    nwtest::Listener listener;
    std::unique_ptr<nwtest::OpensslPeer> peer;
    nwtest::Socket socket;
};

oxa::RefPtr<ISecureSession> Accept(ISecureServerSession* server) {
    oxa::RefPtr<ISecureSession> session;
    EXPECT_EQ(server->AcceptSession(session.Out()), 0);
    return session;
}

TEST_F(SecureSessionTest, AServerRequiringClientsRefusesOneWithoutACertificate) {
    auto server = Server(true);
    ClientPeer client({});
    auto session = Accept(server.get());
    Pump pump(session.get(), client.socket.get());
    // The missing certificate breaks the handshake itself, hence the general TLS code and not
    // PeerNotVerified, which a client reports for a server it does not trust.
    EXPECT_EQ(pump.Handshake(), secure_result::TlsFailure);
}

TEST_F(SecureSessionTest, AServerRequiringClientsTalksToOneSignedByTheAuthority) {
    auto server = Server(true);
    const auto& certs = TestCertificates::Get();
    ClientPeer client({"-cert", certs.Pem("client").string(), "-key", certs.Key("client").string()});
    auto session = Accept(server.get());
    server.Reset();  // the accepted session keeps the context
    Pump pump(session.get(), client.socket.get());
    ASSERT_EQ(pump.Handshake(), 0) << client.peer->Output();
    // s_client sends its input as application data and prints what it receives, so both directions
    // can be checked from its input and output.
    client.peer->Send("ping\n");
    EXPECT_EQ(pump.Read(5), "ping\n");
    ASSERT_EQ(session->WriteApplicationData(Range("pong\n")), 0);
    pump.Flush();
    EXPECT_TRUE(client.peer->WaitFor("pong")) << client.peer->Output();
}

TEST_F(SecureSessionTest, AServerNotVerifyingClientsAsksForNoCertificate) {
    auto server = Server(false);
    ClientPeer client({});
    auto session = Accept(server.get());
    Pump pump(session.get(), client.socket.get());
    ASSERT_EQ(pump.Handshake(), 0) << client.peer->Output();
    // s_client prints this when the server named no authorities, as happens when it does not ask
    // for a certificate.
    EXPECT_TRUE(client.peer->WaitFor("No client certificate CA names sent")) << client.peer->Output();
}

TEST_F(SecureSessionTest, ACipherModeOneServerSpeaksNullSha) {
    auto server = Server(false, kCipherModeNullSha);
    // NULL-SHA is the one suite this client offers, so the handshake depends on the server
    // accepting it.
    ClientPeer client({"-cipher", "NULL-SHA"});
    auto session = Accept(server.get());
    Pump pump(session.get(), client.socket.get());
    ASSERT_EQ(pump.Handshake(), 0) << client.peer->Output();
    EXPECT_TRUE(client.peer->WaitFor("Cipher is NULL-SHA")) << client.peer->Output();
}

TEST_F(SecureSessionTest, ACreationThatFailsACheckReturnsItsCodeAndTracesIt) {
    const auto& certs = TestCertificates::Get();
    std::vector<uint8_t> trailing = certs.Der("ca");
    // The certificate stays valid and three bytes follow it; a blob must be used up to its end, so
    // it is refused.
    trailing.insert(trailing.end(), {0, 0, 0});
    const ByteRange trailing_range = Range(trailing);
    const ByteRange ca = Range(certs.Der("ca"));
    const ByteRange server_cert = Range(certs.Der("server"));
    const SecureClientParams no_authorities{{}, kNoVerifyDepth, {}, {}, 0};
    const SecureClientParams trailing_bytes{{&trailing_range, &trailing_range + 1}, kNoVerifyDepth, {}, {}, 0};
    // Complete except for the key range, so the server case below can fail only on the missing
    // key.
    const SecureServerParams keyless{{&server_cert, &server_cert + 1}, {}, 0, {&ca, &ca + 1}, kNoVerifyDepth, 0};
    const struct {
        const char* what;
        bool server;
        SecureParamsRef params;
        // The part of the source path expected in the trace. A null record is caught in the
        // factory, while the other cases get as far as the session code.
        const char* source;
    } cases[] = {
        {"no authorities", false, {&no_authorities, SecureClientParams::typeId}, "secure_session"},
        {"server parameters", false, {&keyless, SecureServerParams::typeId}, "secure_session"},
        {"trailing bytes", false, {&trailing_bytes, SecureClientParams::typeId}, "secure_session"},
        {"no key", true, {&keyless, SecureServerParams::typeId}, "secure_session"},
        {"null client parameters", false, {nullptr, SecureClientParams::typeId}, "secure_logic_factory"},
        {"null server parameters", true, {nullptr, SecureServerParams::typeId}, "secure_logic_factory"},
    };
    for (const auto& c : cases) {
        // Drops the lines of the previous case, so the single line expected below belongs to this
        // one.
        host_.tracer.Clear();
        // Must still be 1 afterwards: a failed creation leaves the out pointer untouched, unlike a
        // refused QueryInterface on the factory, which clears it.
        oxa::IObject* out = reinterpret_cast<oxa::IObject*>(1);
        const oxa::result_t rc =
            c.server ? logic_->CreateServerSession(c.params, reinterpret_cast<ISecureServerSession**>(&out))
                     : logic_->CreateClientSession(c.params, reinterpret_cast<ISecureSession**>(&out));
        EXPECT_EQ(rc, oxa::result::UnknownException) << c.what;
        EXPECT_EQ(out, reinterpret_cast<oxa::IObject*>(1)) << c.what;
        const auto lines = host_.tracer.lines();
        ASSERT_EQ(lines.size(), 1u) << c.what;
        EXPECT_EQ(lines[0].level, 300) << c.what;
        EXPECT_NE(lines[0].text.find(std::string("netweave/source/secure_transport/") + c.source), std::string::npos)
            << c.what << ": " << lines[0].text;
    }
    const SecureClientParams good{{&ca, &ca + 1}, kNoVerifyDepth, {}, {}, 0};
    // The parameters are good here, so the null place for the result is what makes the call fail.
    EXPECT_EQ(logic_->CreateClientSession({&good, SecureClientParams::typeId}, nullptr), oxa::result::UnknownException);
    EXPECT_EQ(logic_->CreateServerSession({&keyless, SecureServerParams::typeId}, nullptr),
              oxa::result::UnknownException);
}

TEST_F(SecureSessionTest, ASessionAnswersItsOwnInterfaceOnly) {
    auto client = Client();
    auto server = Server(false);
    // A session or a server session leaves the pointer as it was when it refuses an interface; the
    // factory further down sets it to null.
    void* untouched = reinterpret_cast<void*>(1);
    EXPECT_EQ(client->QueryInterface(ISecureServerSession::iid, &untouched), oxa::result::InterfaceNotSupported);
    EXPECT_EQ(server->QueryInterface(ISecureSession::iid, &untouched), oxa::result::InterfaceNotSupported);
    EXPECT_EQ(untouched, reinterpret_cast<void*>(1));
    for (oxa::iid_t id : {0u, ISecureSession::iid}) {
        void* view = nullptr;
        ASSERT_EQ(client->QueryInterface(id, &view), 0);
        EXPECT_EQ(view, client.get());
        client->Release();
    }
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(logic_->QueryInterface(ISecureSession::iid, &none), oxa::result::InterfaceNotSupported);
    EXPECT_EQ(none, nullptr);
    // The sessions and the factory are still held, so the module must not be unloaded.
    EXPECT_EQ(module_.can_unload_(), 1u);
}

TEST_F(SecureSessionTest, AClientAndAServerSessionTalkThroughMemory) {
    auto server = Server(true);
    auto accepted = Accept(server.get());
    auto client = Client("ca", 0, {"client"}, "client");
    // Both ends have to finish: the pair holds the client's result and then the server's. The
    // server demands a certificate, which is why the client has both chain and key here.
    ASSERT_EQ(vextest::tls::Handshake(client.get(), accepted.get()), std::pair(0, 0));
    ASSERT_EQ(client->WriteApplicationData(Range("to the server")), 0);
    // Written data waits inside the session until its network output is carried to the other side,
    // so a read before this would find nothing.
    vextest::tls::Exchange(client.get(), accepted.get());
    uint8_t buffer[64];
    MutableByteRange plain{buffer, buffer + sizeof buffer};
    ASSERT_EQ(accepted->ReadApplicationData(plain), 0);
    EXPECT_EQ(std::string(plain.begin, plain.end), "to the server");
    EXPECT_EQ(client->Shutdown(), secure_result::WouldBlock);
    vextest::tls::Exchange(client.get(), accepted.get());
    MutableByteRange closing{buffer, buffer + sizeof buffer};
    // The exchange has delivered the client's closing message, so the server's read reports the
    // end of the session and not WouldBlock.
    EXPECT_EQ(accepted->ReadApplicationData(closing), secure_result::PeerClosed);
}

// libnetweave copied into a folder of the test's making.
class ModuleCopy {
public:
    // The links are made before the library is loaded. An empty ssl path leaves libssl out of the
    // folder; the load still works, as libssl is opened only when the logic factory is created.
    explicit ModuleCopy(const fs::path& ssl) {
        fs::copy_file(kDist / "libnetweave.so", dir_ / "libnetweave.so");
        fs::create_symlink(VEX_REAL_LIBCRYPTO, dir_ / "libcrypto.so");
        if (!ssl.empty()) LinkSsl(ssl);
        module_ = std::make_unique<vextest::OxaModule>((dir_ / "libnetweave.so").string());
    }
    void LinkSsl(const fs::path& ssl) { fs::create_symlink(ssl, dir_ / "libssl.so"); }

    // Returns the code alone; the factory and the logic object are released on return, so
    // CanUnload can be asked right after it.
    oxa::result_t CreateLogic(Host& host) {
        oxa::RefPtr<oxa::IObjectFactory> factory;
        EXPECT_EQ(module_->get_factory_(&host.locator, classes::SecureLogicFactory, factory.Out()), 0u);
        oxa::RefPtr<ISecureLogicFactory> logic;
        const oxa::result_t rc = factory->CreateInstance(&host.locator, ISecureLogicFactory::iid, logic.OutVoid());
        // Success and a non-null object must go together, in both directions.
        EXPECT_EQ(rc == 0, logic.get() != nullptr);
        return rc;
    }
    uint32_t CanUnload() { return module_->can_unload_(); }

private:
    // Declared before the module, so the library is closed before its folder is removed.
    vextest::TempDir dir_;
    std::unique_ptr<vextest::OxaModule> module_;
};

// The level must match exactly, while the text may stand anywhere in the line.
bool HasLine(const Host& host, int32_t level, const std::string& text) {
    for (const auto& line : host.tracer.lines()) {
        if (line.level == level && line.text.find(text) != std::string::npos) return true;
    }
    return false;
}

TEST(SecureLogicFactoryTest, WithoutLibsslTheFactoryFailsUntilTheLibraryIsThere) {
    Host host;
    ModuleCopy copy("");
    EXPECT_EQ(copy.CreateLogic(host), oxa::result::UnknownException);
    EXPECT_TRUE(HasLine(host, 300, "Error in 'staticData.g_module.Open(moduleFullPath.c_str())'"));
    // The library is linked into the folder of a module that is already loaded and has already
    // failed once, so the second attempt shows that the failure is not remembered.
    copy.LinkSsl(VEX_REAL_LIBSSL);
    EXPECT_EQ(copy.CreateLogic(host), 0);
    EXPECT_EQ(copy.CanUnload(), 0u);
    EXPECT_EQ(host.allocator.live_blocks(), 0u);
}

TEST(SecureLogicFactoryTest, ALibraryInitialisationAnsweringZeroFailsAsNotReady) {
    Host host;
    ModuleCopy copy(fs::path(VEX_TLS_STUBS) / "initfails/libssl.so");
    // This libssl can be opened, but its initialisation reports failure, so the code is NotReady
    // and not the UnknownException given for a missing library.
    EXPECT_EQ(copy.CreateLogic(host), oxa::result::NotReady);
    EXPECT_TRUE(HasLine(host, 300, "Failed to construct object; result = 80000063"));
    EXPECT_EQ(copy.CanUnload(), 0u);
}

}  // namespace
}  // namespace netweave
