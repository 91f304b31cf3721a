// One HTTPS exchange against the delivery server: pinned addresses, the configured CA, fail-over
// on TLS errors and non-2xx answers, stalled transfers, proxies, and the stop flag.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "lantrel/LantrelException.h"
#include "lantrel/VexSysFactory.h"
#include "lantrel/transport/Settings.h"
#include "lantrel/transport/TransportExchange.h"
#include "sys_api/sys_factory.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/realtime/realtime.h"
#include "testing/temp_dir.h"

namespace lantrel {
namespace {

using Clock = std::chrono::steady_clock;

// The default answer of a test server: an operation packet with time stamp 1500, then a too_old
// packet. Tests tell a good answer by these two packets in this order.
const char kPackets[] = R"({"packets":[{"operation":{"type":2,"timestamp":1500}},{"too_old":{}}]})";

// What the two resolver callbacks answer from. They read it on each call, so a test can change
// hosts or proxies after the exchange is built, even between two polls.
struct Hooks {
    std::map<std::string, std::vector<std::string>> hosts;
    std::vector<sys_api::ProxyInfo> proxies;
};

int HostHook(void* object, const char* name, uint32_t, const ResolverAnswerSink* sink) {
    // A name that is not in the map gets an empty entry from operator[], so the hook reports no
    // address and still returns 0.
    for (const std::string& address : static_cast<Hooks*>(object)->hosts[name]) {
        sink->function(sink->consumer, address.c_str());
    }
    return 0;
}

int ProxyHook(void* object, const char*, uint32_t, const ResolverAnswerSink* sink) {
    for (const sys_api::ProxyInfo& proxy : static_cast<Hooks*>(object)->proxies) {
        // The sink gets a pointer to the ProxyInfo itself, while the host hook passes text. The
        // proxies are reported in list order.
        sink->function(sink->consumer, &proxy);
    }
    return 0;
}

class HttpsExchange : public ::testing::Test {
protected:
    // The certificates are made once and shared by all tests of the suite; each test still gets
    // its own servers and its own directory.
    static void SetUpTestSuite() {
        certs_dir_ = new vextest::TempDir();
        certs_ = new vextest::TestCertificates(vextest::MakeTestCertificates(certs_dir_->path()));
    }
    static void TearDownTestSuite() {
        delete certs_;
        delete certs_dir_;
    }

    HttpsExchange() {
        // The default address of the host name that At() puts into the server list; a test can
        // overwrite it before polling.
        hooks.hosts["rt.test"] = {"127.0.0.1"};
        factory = CreateVexSysFactory(alloc, nullptr, &callbacks);
        // The factory makes both resolvers from the hooks in callbacks, so lookups in the exchange
        // end in HostHook and ProxyHook.
        factory->CreateHostResolver(exchange.hostResolver);
        factory->CreateProxyResolver(exchange.proxyResolver);
        exchange.settings = &settings;
    }
    ~HttpsExchange() override {
        // The resolvers go back to the factory that made them, so this must happen before the
        // factory itself is deleted. The exchange is a member and is destroyed only after this
        // body.
        factory->DestroyHostResolver(exchange.hostResolver);
        factory->DestroyProxyResolver(exchange.proxyResolver);
        vex::Delete(static_cast<const VEXAllocator*>(alloc), factory);
    }

    std::unique_ptr<vextest::DeliveryServer> Server(const std::string& name, const std::string& script = kPackets,
                                                    bool other_ca = false) {
        // With other_ca the server shows a certificate that the CA set by Configure does not vouch
        // for, which makes the TLS handshake fail on the client's side.
        return std::make_unique<vextest::DeliveryServer>(dir.path(), name,
                                                         other_ca ? certs_->other_cert : certs_->server_cert,
                                                         other_ca ? certs_->other_key : certs_->server_key, script);
    }

    // Servers as "host:port" texts, the CA as one line.
    void Configure(const std::vector<std::string>& servers, uint32_t timeout = 5) {
        std::string list;
        for (const std::string& s : servers) {
            const size_t colon = s.rfind(':');
            list += std::string(list.empty() ? "" : ",") + "[\"" + s.substr(0, colon) + "\"," + s.substr(colon + 1) + "]";
        }
        const std::string bytes = vextest::RtEncode(
            "internal", "[{\"config\":[{\"servers\":[" + list + "]},{\"cacert\":\"" + certs_->ca_line +
                            "\"},{\"timeout\":" + std::to_string(timeout) + "}]}]");
        bool changed = false;
        // Goes through the same binary settings that a config item carries, not through setters. A
        // failed assertion leaves only Configure, not the test that called it.
        ASSERT_EQ(settings.TryApplyBinSettings(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &changed), 0);
    }

    // One exchange with nothing to send. When no server gives a good answer the list comes back
    // empty; LantrelInterrupt passes through to the caller.
    PacketList Poll() {
        PacketList received = MakeList<dwc::LantrelPacket>(alloc);
        exchange.ExchangePackets("GET", "/updates?ts=1000", MakeList<dwc::LantrelPacket>(alloc), received);
        return received;
    }

    static std::string At(uint16_t port) { return "rt.test:" + std::to_string(port); }

    static inline vextest::TempDir* certs_dir_ = nullptr;
    static inline vextest::TestCertificates* certs_ = nullptr;

    // The order of these members matters: the hooks and callbacks below take addresses of earlier
    // members, and the settings and the exchange use the allocator, so it is built first and
    // destroyed last.
    vextest::CountingAllocator alloc;
    vextest::TempDir dir;
    vextest::LogCapture log{VEX_LOG_DEBUG};
    HttpClient::Init curl;
    Hooks hooks;
    ResolverHook host_hook{&HostHook, &hooks};
    ResolverHook proxy_hook{&ProxyHook, &hooks};
    LantrelCallbacks callbacks{nullptr, nullptr, &host_hook, &proxy_hook};
    sys_api::ISysFactory* factory = nullptr;
    sys_api::SysFactoryImpl plain{alloc};
    Settings settings{alloc, &plain};
    TransportExchange exchange{alloc};
};

TEST_F(HttpsExchange, APollReachesTheServerAndItsPacketsAreDecoded) {
    auto server = Server("one");
    hooks.hosts["rt.test"] = {"127.0.0.1", "127.0.0.2"};
    Configure({At(server->port())});
    const PacketList packets = Poll();
    EXPECT_NE(server->Log().find("GET /updates?ts=1000 HTTP/1.1"), std::string::npos);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].Get_p_ServerBasesOperation()->LantrelTimestamp, 1500u);
    EXPECT_EQ(packets[1].Selector(), dwc::LantrelPacket::kServerBasesTooOld);
    EXPECT_TRUE(log.Contains("Lantrel: 'rt.test' is resolved to '127.0.0.1,127.0.0.2,'"));
    // Host, port and the resolved addresses in the form of a libcurl CURLOPT_RESOLVE entry, which
    // pins the name so that libcurl does not look it up itself.
    EXPECT_TRUE(log.Contains("rt.test:" + std::to_string(server->port()) + ":127.0.0.1,127.0.0.2,"));
    EXPECT_TRUE(log.Contains("Lantrel: GET https://" + At(server->port()) + "/updates?ts=1000"));
}

TEST_F(HttpsExchange, TheNextServerIsAskedAfterATlsErrorOrANon2xxAnswer) {
    auto stranger = Server("stranger", kPackets, true);
    // The error answer carries a packet of its own, so the test can tell whether the body of a
    // non-2xx answer is thrown away.
    auto failing = Server("failing", std::string(R"({"status":500,"packets":[{"too_old":{"flags":3}}]})"));
    auto good = Server("good");
    Configure({At(stranger->port()), At(failing->port()), At(good->port())});
    const PacketList packets = Poll();
    bool tls_error = false;
    for (const auto& line : log.lines()) {
        tls_error |= line.level == VEX_LOG_ERROR &&
                     line.text == curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION);
    }
    EXPECT_TRUE(tls_error);
    EXPECT_TRUE(log.Contains("answered with HTTP status 500"));
    EXPECT_NE(failing->Log().find("GET /updates"), std::string::npos);
    // Exactly the two packets of the good server: the too_old packet sent along with status 500
    // must not be among them.
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].Selector(), dwc::LantrelPacket::kServerBasesOperation);
}

TEST_F(HttpsExchange, AStalledTransferEndsWithinTheTimeOut) {
    auto stalling = Server("stalling", std::string(R"({"stall":20,"packets":[{"too_old":{}}]})"));
    Configure({At(stalling->port())}, 1);
    const auto begin = Clock::now();
    // A time-out is not thrown to the caller; with no other server left, the poll just yields no
    // packets.
    EXPECT_TRUE(Poll().empty());
    // The bound leaves slack above the configured time-out of 1 but stays far below the server's
    // stall of 20, so waiting out the stall fails the test.
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(2) + std::chrono::milliseconds(500));
    EXPECT_TRUE(log.Contains(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)));
}

TEST_F(HttpsExchange, ProxiesAreTriedBeforeTheDirectConnection) {
    auto server = Server("proxied");
    vextest::AuthProxy proxy(dir.path(), "rtuser", "rtpass");
    // The proxy resolves the CONNECT target itself.
    Configure({"127.0.0.1:" + std::to_string(server->port())});
    // Type 1 stands for basic authentication, as the ProxyAuth test below shows.
    hooks.proxies = {{"127.0.0.1", proxy.port(), "rtuser", "rtpass", 1}};
    EXPECT_EQ(Poll().size(), 2u);
    EXPECT_NE(proxy.Log().find("CONNECT"), std::string::npos);
    EXPECT_TRUE(log.Contains("Lantrel: using proxy {host='127.0.0.1', port='" + std::to_string(proxy.port()) +
                             "', user='***', password='***', authType='1'}"));
    // The user name and password are masked in the proxy line, and the password must not turn up
    // in any other captured line either.
    EXPECT_EQ(log.Contains("rtpass"), false);

    log.Clear();
    // A wrong password, then an authentication type without a mask: both refused, then direct.
    hooks.proxies = {{"127.0.0.1", proxy.port(), "rtuser", "wrong", 1}, {"127.0.0.1", proxy.port(), "rtuser", "rtpass", 5}};
    // The server's log still holds the first poll's request, so only its growth shows that the
    // second poll got through.
    const size_t requests = server->Log().size();
    EXPECT_EQ(Poll().size(), 2u);
    EXPECT_TRUE(log.Contains("authType='1'"));
    // Type 5 has no mask, so ProxyAuthMask gives 0 for it, and 0 is what the log shows in place of
    // the 5.
    EXPECT_TRUE(log.Contains("authType='0'"));
    int refusals = 0;
    for (const std::string& text : log.texts()) {
        // The open end "40" matches any status from 400 to 409, so the two proxies may be refused
        // with different codes. Each matching line adds one.
        refusals += text.find("CONNECT tunnel failed, response 40") != std::string::npos;
    }
    EXPECT_EQ(refusals, 2);
    EXPECT_GT(server->Log().size(), requests);
}

TEST(ProxyAuth, TypesMapToLibcurlMasks) {
    // All bits but 0x10, which is libcurl's CURLAUTH_ANY: any method except the old IE flavour of
    // digest.
    EXPECT_EQ(ProxyAuthMask(0), 0xffffffefu);
    EXPECT_EQ(ProxyAuthMask(1), CURLAUTH_BASIC);
    EXPECT_EQ(ProxyAuthMask(2), CURLAUTH_NTLM);
    // An unknown type gives an empty mask, which allows no method, and not a fallback to any
    // method.
    EXPECT_EQ(ProxyAuthMask(5), 0u);
}

TEST_F(HttpsExchange, TheStopFlagInterruptsBeforeTheNextAttempt) {
    auto server = Server("unused");
    Configure({At(server->port())});
    exchange.stop = true;
    // A stop is reported by an exception, so a caller can tell it from a poll that found no
    // working server. The flag is set before the poll, and the server's empty log shows that no
    // request was made.
    EXPECT_THROW(Poll(), LantrelInterrupt);
    EXPECT_EQ(server->Log(), "");
}

TEST(PemCertificate, TheBodyIsCutIntoLinesOf64) {
    vextest::CountingAllocator alloc;
    const std::string begin = "-----BEGIN CERTIFICATE-----";
    const std::string end = "-----END CERTIFICATE-----";
    const std::string a64(64, 'A');
    // A body of 128 characters fills two lines exactly, and no empty line may appear before the
    // end marker.
    EXPECT_EQ(std::string(BuildPemCertificate(alloc, MakeText(alloc, begin + a64 + a64 + end))),
              begin + "\n" + a64 + "\n" + a64 + "\n" + end);
    // The two characters left after 128 get a short line of their own.
    EXPECT_EQ(std::string(BuildPemCertificate(alloc, MakeText(alloc, begin + a64 + a64 + "BB" + end))),
              begin + "\n" + a64 + "\n" + a64 + "\nBB\n" + end);
    // Three refused inputs: something after the end marker, something before the begin marker, and
    // a body of no characters.
    for (const std::string& bad : {begin + a64 + end + "\n", "x" + begin + a64 + end, begin + end}) {
        try {
            BuildPemCertificate(alloc, MakeText(alloc, bad));
            ADD_FAILURE() << bad;
        } catch (const LantrelException& e) {
            // rfind with position 0 matches only at the start, so this asks that the message
            // begins with "assertion "; the next check wants a place named after " at ".
            EXPECT_EQ(std::string(e.what()).rfind("assertion ", 0), 0u);
            EXPECT_NE(std::string(e.what()).find(" at "), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace lantrel
