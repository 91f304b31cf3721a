// libhostquery from dist: its exports and objects, then real lookups through the system resolver
// inside private mount and network namespaces, where a hosts file and a resolv.conf naming
// 127.0.0.1 are bound over the real ones and dnsmasq answers for example.test.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "host.h"
#include "oxa/rtl/factory.h"
#include "testing/dns/dns_server.h"
#include "testing/dns/private_network.h"
#include "testing/oxa_module.h"

namespace hostquery {
namespace {

using namespace hostquery::testing;

// Works on the built shared library, not on code linked into the test.
class HostQueryModule : public vextest::OxaModule {
public:
    HostQueryModule() : OxaModule(std::string(VEX_DIST_DIR) + "/libhostquery.so") {}

    oxa::RefPtr<IHostResolver> Resolver(Host& host) {
        return Create<IHostResolver>(&host.locator, kHostResolverClass);
    }
};

TEST(HostQueryModuleTest, ExportsFactoryAndInterfaces) {
    HostQueryModule module;
    EXPECT_EQ(vextest::ExportedSymbols(module.module_.path()),
              (std::vector<std::string>{"oxaCanUnloadModule", "oxaGetObjectFactory"}));
    Host host;
    // Starts as a non-null marker, so the check below proves that a refused class id writes null.
    oxa::IObjectFactory* other = reinterpret_cast<oxa::IObjectFactory*>(1);
    EXPECT_EQ(module.get_factory_(&host.locator, 0xf8a6f064, &other), 0x80000043u);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(module.can_unload_(), 0u);

    oxa::RefPtr<oxa::IObjectFactory> factory;
    ASSERT_EQ(module.get_factory_(&host.locator, kHostResolverClass, factory.Out()), 0u);
    EXPECT_EQ(module.can_unload_(), 1u);
    void* object = nullptr;
    ASSERT_EQ(factory->CreateInstance(&host.locator, 0xb610d145, &object), 0);
    // With the factory gone, the resolver alone must keep the module from reporting that it can be
    // unloaded.
    factory.Reset();
    EXPECT_EQ(module.can_unload_(), 1u);
    // Adopt takes over the reference CreateInstance handed out without adding one; otherwise the
    // last Reset would not bring the module back to 0.
    auto resolver = oxa::RefPtr<IHostResolver>::Adopt(static_cast<IHostResolver*>(object));
    for (oxa::iid_t id : {0u, 0x7996082au, 0xb610d145u, 0xc117e1d3u}) {
        void* same = nullptr;
        EXPECT_EQ(resolver->QueryInterface(id, &same), 0) << id;
        EXPECT_EQ(same, resolver.get());
        // Each successful query added a reference, which has to be given back for the final count
        // to reach zero.
        if (same) resolver->Release();
    }
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(resolver->QueryInterface(0x80077a33, &none), oxa::result::InterfaceNotSupported);
    EXPECT_EQ(none, nullptr);
    resolver.Reset();
    EXPECT_EQ(module.can_unload_(), 0u);
}

// The distinct addresses `getent ahosts` prints, in its order.
std::vector<std::string> GetentOrder(const std::string& name) {
    std::vector<std::string> out;
    FILE* pipe = popen(("getent ahosts " + name).c_str(), "r");
    if (!pipe) return out;
    char line[512];
    // getent prints an address once per socket type, so only the first word of a line counts and
    // later repeats are skipped.
    while (std::fgets(line, sizeof line, pipe)) {
        std::istringstream words(line);
        std::string address;
        words >> address;
        if (!address.empty() && std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
    }
    pclose(pipe);
    return out;
}

// Real look-ups, which run only inside private namespaces. The network and DNS server are built
// once for the suite, while each test gets its own module, host and resolver.
class HostQueryInside : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!vextest::PrivateNetwork::Inside()) return;
        network_ = new vextest::PrivateNetwork("127.0.0.1 localhost\n192.0.2.20 twice.example.test\n"
                                               "192.0.2.20 twice.example.test\n");
        vextest::DnsZoneData zone;
        zone.zones = {"example.test"};
        // One IPv4 and one IPv6 address under one name, so a single look-up passes through both
        // conversions in Resolve.
        zone.hosts = {{"dual.example.test", "192.0.2.10"}, {"dual.example.test", "2001:db8::10"}};
        zone.port = 53;
        // If the network is not ready the server stays null, which SetUp turns into a failure.
        if (network_->ready()) server_ = new vextest::DnsServer(zone);
    }
    static void TearDownTestSuite() {
        // The server goes before the network it runs in; deleting null is harmless when the suite
        // was skipped.
        delete server_;
        delete network_;
        server_ = nullptr;
        network_ = nullptr;
    }
    void SetUp() override {
        // An ordinary run of this binary also reaches these tests, outside the namespaces, so they
        // skip there instead of failing.
        if (!vextest::PrivateNetwork::Inside()) GTEST_SKIP() << "runs inside private namespaces only";
        ASSERT_NE(server_, nullptr) << "namespace setup failed";
        resolver_ = module_.Resolver(host_);
    }

    static inline vextest::PrivateNetwork* network_ = nullptr;
    static inline vextest::DnsServer* server_ = nullptr;
    // Order matters: members are destroyed in reverse, so the resolver is released while the
    // tracer it writes to and the library holding its code still exist.
    HostQueryModule module_;
    Host host_;
    oxa::RefPtr<IHostResolver> resolver_;
};

TEST_F(HostQueryInside, DualStackNameInTheSystemOrder) {
    // The order of the two families is the system's choice, so it is taken from getent and not
    // written down here.
    const std::vector<std::string> expected = GetentOrder("dual.example.test");
    ASSERT_EQ(expected.size(), 2u);
    AddressList list;
    ASSERT_EQ(resolver_->resolveDefault(oxa::string_t("dual.example.test"), list), 0);
    EXPECT_EQ(Texts(list), expected);
    bool traced = false;
    for (const auto& line : host_.tracer.lines()) {
        // 700 is the level recorded for Info traces.
        traced |= line.level == 700 && line.text == "hstqclt\t+++ Resolved address is: 192.0.2.10";
    }
    EXPECT_TRUE(traced);
}

TEST_F(HostQueryInside, RepeatsAreDropped) {
    AddressList twice;
    ASSERT_EQ(resolver_->resolveDefault(oxa::string_t("twice.example.test"), twice), 0);
    EXPECT_EQ(Texts(twice), std::vector<std::string>{"192.0.2.20"});

    const std::vector<std::string> dual = GetentOrder("dual.example.test");
    ASSERT_EQ(dual.size(), 2u);
    // The caller already holds the first address: the look-up makes {d0, d0, d1}, and dropping the
    // repeat leaves {d0, d1}.
    AddressList held = List({dual[0]});
    ASSERT_EQ(resolver_->resolveDefault(oxa::string_t("dual.example.test"), held), 0);
    EXPECT_EQ(Texts(held), dual);

    // Repeats the caller brought go too: {x, x, d0, d1} becomes {x, d0, d1}, with the order kept.
    AddressList pair = List({"x", "x"});
    ASSERT_EQ(resolver_->resolveDefault(oxa::string_t("dual.example.test"), pair), 0);
    EXPECT_EQ(Texts(pair), (std::vector<std::string>{"x", dual[0], dual[1]}));
}

TEST_F(HostQueryInside, EveryOperationGivesTheSameList) {
    const oxa::string_t name("dual.example.test");
    AddressList reference;
    ASSERT_EQ(resolver_->resolveDefault(name, reference), 0);
    for (uint32_t timeout : {0u, 5000u}) {
        AddressList timed;
        AddressList alt;
        // A marker value, to show that resolveAlt leaves its last argument alone.
        uint32_t untouched = 0xABCD;
        EXPECT_EQ(resolver_->resolveWithTimeout(name, timed, timeout), 0);
        EXPECT_EQ(resolver_->resolveAlt(name, timeout, alt, &untouched), 0);
        EXPECT_EQ(Texts(timed), Texts(reference));
        EXPECT_EQ(Texts(alt), Texts(reference));
        EXPECT_EQ(untouched, 0xABCDu);
    }
}

TEST_F(HostQueryInside, UnknownNameLeavesTheList) {
    // Removes the line traced by the constructor, so that the failure is the only one left to
    // compare.
    host_.tracer.Clear();
    AddressList list = List({"kept"});
    // The resolver's code for -2, which is not EAI_SYSTEM, so errno plays no part.
    EXPECT_EQ(resolver_->resolveDefault(oxa::string_t("nosuch.example.test"), list), oxa::result::Code(0x8000004b));
    EXPECT_EQ(Texts(list), std::vector<std::string>{"kept"});
    EXPECT_EQ(host_.tracer.texts(), std::vector<std::string>{"hstqclt\tgetaddrinfo() failed: -2"});
    EXPECT_EQ(host_.tracer.lines()[0].level, 300);
}

// Runs the HostQueryInside tests in private namespaces and expects exit status 0. No status at all
// means the namespaces could not be had, which is a skip and not a failure.
TEST(HostQueryNamespaces, ResolvesInsidePrivateNamespaces) {
    const auto status = vextest::PrivateNetwork::RunSelf("HostQueryInside.*");
    if (!status) GTEST_SKIP() << "no private namespaces here";
    EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace hostquery
