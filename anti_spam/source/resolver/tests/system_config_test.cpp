// Without the test seam the resolver asks the servers of the system configuration. The test runs
// itself again inside private namespaces, where the resolv.conf names 127.0.0.1 and dnsmasq
// answers on port 53, so nothing can leave the machine.

#include "resolver_fixture.h"
#include "testing/dns/dns_server.h"
#include "testing/dns/private_network.h"

namespace resolver_test {
namespace {

TEST(ResolverSystemConfigurationInside, NameServersComeFromResolvConf) {
    if (!vextest::PrivateNetwork::Inside()) GTEST_SKIP() << "runs inside private namespaces only";
    vextest::PrivateNetwork network;
    ASSERT_TRUE(network.ready());
    vextest::DnsZoneData zone;
    zone.zones = {"example.test"};
    zone.hosts = {{"host.example.test", "192.0.2.1"}};
    zone.port = 53;
    vextest::DnsServer server(zone);
    DnsResolver::DNSResolver resolver;
    RecordingHandler handler;
    ASSERT_EQ(resolver.AddRequest("host.example.test", "A"), DnsResolver::Good);
    ASSERT_EQ(resolver.Resolve(2000, &handler), DnsResolver::Good);
    ASSERT_EQ(handler.seen().size(), 1u);
    EXPECT_EQ(handler.seen()[0].records, std::vector<std::string>{"192.0.2.1"});
}

TEST(ResolverSystemConfiguration, NameServersComeFromResolvConf) {
    const auto status = vextest::PrivateNetwork::RunSelf("ResolverSystemConfigurationInside.*");
    if (!status) GTEST_SKIP() << "no private namespaces here";
    EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace resolver_test
