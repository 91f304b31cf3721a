// The network module's name resolution as the framework services library offers it, inside
// private namespaces where dnsmasq answers the system resolver on port 53.

#include "hostlookup/IForwardResolver.h"
#include "oxa/system/module_holder.h"
#include "services_fixture.h"
#include "testing/dns/dns_server.h"
#include "testing/dns/private_network.h"
#include "testing/oxa_module.h"

namespace qv_service_test {
namespace {

// Resolves one name through two resolvers from the services library, against a DNS server started
// in private namespaces, and checks that the second answer comes from the cache the first one
// filled. This test skips itself outside such namespaces; the one after it starts the binary again
// inside them, with a filter that selects this test.
TEST(NetworkServicesInside, CachingResolversShareOneCache) {
    if (!vextest::PrivateNetwork::Inside()) GTEST_SKIP() << "runs inside private namespaces only";
    vextest::PrivateNetwork network;
    ASSERT_TRUE(network.ready());
    vextest::DnsZoneData zone;
    zone.zones = {"test"};
    for (const char* address : {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5"}) {
        zone.hosts.push_back({"multi.test", address});
    }
    zone.port = 53;
    // The two answers are compared element by element, so the server must keep the addresses in
    // one order.
    zone.no_round_robin = true;
    vextest::DnsServer server(zone);
    // Our own handle keeps the network module loaded, so its count can be read after the shutdown.
    vextest::OxaModule netweave(vextest::DistPath("libnetweave.so").string());
    {
        oem::helpers::RootServiceLocator root(nullptr, ServicesLibrary().c_str());
        // Declared after the root, so both references are released before the root's destructor
        // runs.
        oxa::RefPtr<oxa::IObject> first_cache;
        oxa::RefPtr<oxa::IObject> second_cache;
        ASSERT_EQ(root.get()->GetInterface(0x4bc2df50, 0, first_cache.OutVoid()), 0);
        ASSERT_EQ(root.get()->GetInterface(0x4bc2df50, 0, second_cache.OutVoid()), 0);
        EXPECT_EQ(first_cache.get(), second_cache.get());

        std::vector<std::vector<std::string>> answers;
        for (int i = 0; i < 2; ++i) {
            oxa::RefPtr<hostlookup::IForwardResolver> resolver;
            ASSERT_EQ(oxa::GetService(root.get(), resolver), 0);
            oxa::vector_t<oxa::string_t> list;
            ASSERT_EQ(resolver->Resolve(oxa::u16string_t(u"multi.test"), nullptr, &list), 0);
            answers.emplace_back();
            for (const auto& text : list) answers.back().push_back(text.str());
        }
        EXPECT_EQ(answers[0].size(), 5u);
        EXPECT_EQ(answers[0], answers[1]);
        // Two resolutions cause one query per record type; resolvers with separate caches would
        // cause two.
        EXPECT_EQ(server.QueryCount("A", "multi.test"), 1u);
        EXPECT_EQ(server.QueryCount("AAAA", "multi.test"), 1u);
        // The module reports 1 while its objects are alive, and must report 0 once the root has
        // gone, which shows that the shutdown let go of the cache.
        EXPECT_EQ(netweave.can_unload_(), 1u);
    }
    EXPECT_EQ(netweave.can_unload_(), 0u);
}

TEST(NetworkServices, RunInsidePrivateNamespaces) {
    const auto status = vextest::PrivateNetwork::RunSelf("NetworkServicesInside.*");
    // An empty status means that the namespaces could not be set up, which is a skip; otherwise
    // the child's exit code decides.
    if (!status) GTEST_SKIP() << "no private namespaces here";
    EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace qv_service_test
