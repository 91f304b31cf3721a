// The system resolvers of libnetweave from dist, asking the system resolver inside private
// namespaces where dnsmasq answers on port 53. Python's getaddrinfo, run with the same hints in
// the same namespace, is the independent reader of the order.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>

#include "hostlookup/IForwardResolver.h"
#include "hostlookup/IResolveObserver.h"
#include "hostlookup/IResolverTimeout.h"
#include "hostlookup/IReverseResolver.h"
#include "netweave/module_classes.h"
#include "testing/dns/dns_server.h"
#include "testing/dns/private_network.h"
#include "testing/netweave/host.h"
#include "testing/oxa_module.h"

namespace netweave {
namespace {

using hostlookup::AddressList;
using hostlookup::NameList;
using vextest::netweave::Host;
using vextest::netweave::Texts;

class NetweaveModule : public vextest::OxaModule {
public:
    NetweaveModule() : OxaModule(std::string(VEX_DIST_DIR) + "/libnetweave.so") {}
};

// Returns the addresses in the order Python prints them, or an empty list if the command gives no
// output, so callers check the size. The name goes into the shell command as it stands and must be
// a plain host name. The stream hint keeps an address from being repeated for each socket type.
std::vector<std::string> PythonAddresses(const std::string& name) {
    const std::string command = "python3 -c \"import socket\nfor r in socket.getaddrinfo('" + name +
                                "', None, socket.AF_UNSPEC, socket.SOCK_STREAM, 0, socket.AI_CANONNAME): "
                                "print(r[4][0])\"";
    std::vector<std::string> out;
    // unique_ptr does not call pclose on a null pipe, and the loop below tests for one.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    char line[256];
    while (pipe && std::fgets(line, sizeof line, pipe.get())) {
        std::string text(line);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        out.push_back(text);
    }
    return out;
}

// Resolves against a DNS server inside a private network. Both are costly to set up and shared by
// the suite, while the resolvers are made afresh for each test.
class SystemResolverInside : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Outside the namespaces both pointers stay null, and SetUp skips each test before it
        // looks at them.
        if (!vextest::PrivateNetwork::Inside()) return;
        network_ = new vextest::PrivateNetwork("");  // 127.0.0.1 has no name here
        vextest::DnsZoneData zone;
        // The second zone covers the reverse lookups, which ask for names under in-addr.arpa.
        zone.zones = {"test", "in-addr.arpa"};
        for (const char* address : {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5"}) {
            zone.hosts.push_back({"multi.test", address});
        }
        zone.hosts.push_back({"six.test", "2001:db8::1"});
        zone.hosts.push_back({"xn--bcher-kva.test", "192.0.2.9"});
        zone.port = 53;
        // Python and the resolver ask separately, so their orders can be compared only if the
        // server does not rotate its answers.
        zone.no_round_robin = true;
        // If the network is not ready, server_ stays null and the assertion in SetUp reports it as
        // a failure, not as a skip.
        if (network_->ready()) server_ = new vextest::DnsServer(zone);
    }
    static void TearDownTestSuite() {
        // The server goes before the network it runs in. Deleting null is harmless, which covers a
        // suite that was not set up.
        delete server_;
        delete network_;
        server_ = nullptr;
        network_ = nullptr;
    }
    void SetUp() override {
        if (!vextest::PrivateNetwork::Inside()) GTEST_SKIP() << "runs inside private namespaces only";
        ASSERT_NE(server_, nullptr) << "namespace setup failed";
        forward_ = module_.Create<hostlookup::IForwardResolver>(&host_.locator, classes::SystemHostAddressResolver);
        reverse_ = module_.Create<hostlookup::IReverseResolver>(&host_.locator, classes::SystemHostNameResolver);
        ASSERT_TRUE(forward_ && reverse_);
    }

    oxa::result_t Forward(const char16_t* name, AddressList& out, const uint32_t* maxCount = nullptr) {
        return forward_->Resolve(oxa::u16string_t(name), maxCount, &out);
    }

    static inline vextest::PrivateNetwork* network_ = nullptr;
    static inline vextest::DnsServer* server_ = nullptr;
    // Declared before the resolvers, so they are released before the module they came from is
    // destroyed.
    NetweaveModule module_;
    Host host_;
    oxa::RefPtr<hostlookup::IForwardResolver> forward_;
    oxa::RefPtr<hostlookup::IReverseResolver> reverse_;
};

TEST_F(SystemResolverInside, AddressesComeInTheSystemsOrder) {
    const std::vector<std::string> expected = PythonAddresses("multi.test");
    // Guards the begin() + 2 below and catches a Python run that printed nothing.
    ASSERT_EQ(expected.size(), 5u);
    const uint32_t two = 2;
    const uint32_t zero = 0;
    AddressList list;
    ASSERT_EQ(Forward(u"multi.test", list, &two), 0);
    EXPECT_EQ(Texts(list), std::vector<std::string>(expected.begin(), expected.begin() + 2));
    // A limit of zero and no limit at all both have to return the five addresses.
    for (const uint32_t* all : {&zero, static_cast<const uint32_t*>(nullptr)}) {
        AddressList whole;
        ASSERT_EQ(Forward(u"multi.test", whole, all), 0);
        EXPECT_EQ(Texts(whole), expected);
    }
    AddressList held;
    held.push_back(oxa::string_t("x"));
    ASSERT_EQ(Forward(u"six.test", held), 0);
    EXPECT_EQ(Texts(held), (std::vector<std::string>{"x", "2001:db8::1"}));  // appended after what it held
}

// The server's query counts show the name as it went over the wire: the umlaut name as
// xn--bcher-kva.test, and Multi.TEST with its capitals kept.
TEST_F(SystemResolverInside, NamesTravelInTheirAsciiFormWithTheirLetters) {
    AddressList list;
    ASSERT_EQ(Forward(u"b\u00fccher.test", list), 0);
    EXPECT_EQ(Texts(list), std::vector<std::string>{"192.0.2.9"});
    EXPECT_GE(server_->QueryCount("A", "xn--bcher-kva.test"), 1u);
    // The list still holds the earlier address, since results are appended; here the return code
    // and the query are what count.
    ASSERT_EQ(Forward(u"Multi.TEST", list), 0);
    EXPECT_GE(server_->QueryCount("A", "Multi.TEST"), 1u);

    // A name that does not exist and an empty one must stay distinguishable by their codes.
    EXPECT_EQ(Forward(u"nosuch.test", list), oxa::result::UnspecifiedError);
    EXPECT_EQ(Forward(u"", list), oxa::result::InvalidArgument);
}

TEST_F(SystemResolverInside, AddressesGiveTheirNamesBackInUnicode) {
    NameList names;
    ASSERT_EQ(reverse_->Resolve(oxa::string_t("192.0.2.9"), nullptr, &names), 0);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].str(), u"b\u00fccher.test");
    // The first is a valid address without a name in this network, the second is no address at all
    // because 300 exceeds 255. Both give the same error.
    for (const char* address : {"127.0.0.1", "300.1.2.3"}) {
        NameList none;
        EXPECT_EQ(reverse_->Resolve(oxa::string_t(address), nullptr, &none), oxa::result::UnspecifiedError) << address;
    }
}

// Starts this test program again for the SystemResolverInside suite alone. An empty status means
// the namespaces could not be had, which skips the test; otherwise the inner run's exit code must
// be 0.
TEST(SystemResolverNamespaces, ResolvesInsidePrivateNamespaces) {
    const auto status = vextest::PrivateNetwork::RunSelf("SystemResolverInside.*");
    if (!status) GTEST_SKIP() << "no private namespaces here";
    EXPECT_EQ(*status, 0);
}

// Needs no private network, as it looks up no name.
TEST(SystemResolvers, TimeOutsAreStoredAndObserversKept) {
    Host host;
    NetweaveModule module;
    for (oxa::clsid_t clsid : {classes::SystemHostAddressResolver, classes::SystemHostNameResolver}) {
        oxa::RefPtr<hostlookup::IResolverTimeoutReceiver> receiver =
            module.Create<hostlookup::IResolverTimeoutReceiver>(&host.locator, clsid);
        ASSERT_TRUE(receiver);
        oxa::RefPtr<hostlookup::IResolverTimeout> timeout;
        ASSERT_EQ(oxa::Query(receiver.get(), timeout), 0);
        const uint32_t seven = 7;
        uint32_t read = 0;
        // The receiver accepts null, whereas SetTimeout on IResolverTimeout refuses it further
        // down.
        EXPECT_EQ(receiver->SetTimeout(nullptr), 0);
        EXPECT_EQ(receiver->SetTimeout(&seven), 0);
        EXPECT_EQ(timeout->GetTimeout(&read), 0);
        // Written through one interface and read through the other, so both must reach the same
        // stored value.
        EXPECT_EQ(read, 7u);
        EXPECT_EQ(timeout->SetTimeout(nullptr), oxa::result::InvalidArgument);
        EXPECT_EQ(timeout->GetTimeout(nullptr), oxa::result::InvalidArgument);

        oxa::RefPtr<hostlookup::IResolveObservable> observable;
        ASSERT_EQ(oxa::Query(receiver.get(), observable), 0);
        // The DNS cache serves as a ready-made observer from the same module.
        oxa::RefPtr<hostlookup::IResolveObserver> observer =
            module.Create<hostlookup::IResolveObserver>(&host.locator, classes::DnsCache);
        // Removing an observer that is not subscribed gives 1; after Subscribe the same call gives
        // 0.
        EXPECT_EQ(observable->Unsubscribe(observer.get()), 1);
        EXPECT_EQ(observable->Subscribe(observer.get()), 0);
        EXPECT_EQ(observable->Unsubscribe(observer.get()), 0);
    }
    // The pointers made in the loop are gone by now, so no object should keep the module in use.
    EXPECT_EQ(module.can_unload_(), 0u);
}

}  // namespace
}  // namespace netweave
