// The older engine's binding of the default resolver over the library file of dist, in the
// namespaces of library_test.cpp's suite.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>

#include "DIdavo/DynamicContext.h"
#include "DIdavo/VexMemory.h"
#include "older_hostlookup_wrap.h"
#include "plugin/PluginLoader.h"
#include "testing/dns/dns_server.h"
#include "testing/dns/private_network.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/paths.h"

namespace {

// Binds the library once for each test to a fresh context, with a DNS server and resolv.conf that
// exist inside the private namespaces. SetUp can stop early, so the members may be partly filled
// when TearDown runs.
class OlderGlueInside : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vextest::PrivateNetwork::Inside()) GTEST_SKIP() << "runs inside private namespaces only";
        // The network comes first: the server needs port 53 in it.
        network_.emplace();
        ASSERT_TRUE(network_->ready());
        vextest::DnsZoneData zone;
        zone.zones = {"example.test"};
        zone.hosts = {{"mail.example.test", "192.0.2.7"}};
        zone.port = 53;
        server_.emplace(zone);
        // The stream is a temporary, so the file is written and closed by the end of this
        // statement, before a resolver can read it.
        std::ofstream("/etc/resolv.conf") << "nameserver 127.0.0.1\n";
        context_ = CreateDynamicContext(alloc_);
        context_->log_level = VEX_LOG_FLOOD;
        context_->log_callback = vextest::LogCapture::Sink;
        context_->plugin_locations = static_cast<PluginLocation*>(VEXCalloc(alloc_, 5 * sizeof(PluginLocation)));
        // The library's id is also its index in the array, so id 4 needs five places.
        context_->plugin_location_count = 5;
        const std::string path = vextest::DistPath("hostlookup-5-7-0-39.x").string();
        context_->plugin_locations[4] = PluginLocation{4, VEXStrdup(alloc_, path.c_str()), 5, 7, 0};
        // The low byte of the result tells success; it is zero when loading failed.
        ASSERT_NE(load_plugin_library(context_, alloc_, 4, "InitLibrary", context_->plugin_locations, 5) & 0xff, 0);
    }
    void TearDown() override {
        // The context is still null when SetUp skipped or failed before creating it.
        if (context_ != nullptr) DestroyDynamicContext(context_);
    }

    std::optional<vextest::PrivateNetwork> network_;
    // Members are destroyed in reverse order, so the server stops before its network goes.
    std::optional<vextest::DnsServer> server_;
    vextest::CountingAllocator alloc_;
    vextest::LogCapture capture_;
    dynamic_context_t* context_ = nullptr;
};

TEST_F(OlderGlueInside, MakesRunsAndDestroysTheDefaultResolver) {
    // The context and the loaded library already hold blocks, so leaks are measured against this
    // count, not against zero.
    const size_t live = alloc_.live_blocks();
    VEXDNSResolver* resolver = nullptr;
    ASSERT_EQ(InitDefaultDNSResolver(context_, alloc_, &resolver), 0);
    DefaultResolverRequest rows[2] = {};
    rows[0].type = VEX_DNS_REQ_A;
    std::strcpy(rows[0].name, "mail.example.test");
    rows[1].type = VEX_DNS_REQ_A;
    std::strcpy(rows[1].name, "nosuch.example.test");
    // A name that is not found does not fail the run: the call returns 0 and each row has its own
    // status.
    EXPECT_EQ(VEXDNSResolverRunWrapper(resolver, rows, 2, 2000), 0);
    EXPECT_EQ(rows[0].status, VEX_DNS_RESP_OK);
    // 7 is the last part of the zone's address, 192.0.2.7.
    EXPECT_EQ(rows[0].address.p4, 7);
    EXPECT_EQ(rows[1].status, VEX_DNS_RESP_HOST_NOT_FOUND);
    // A missing table is refused by the resolver itself with 23, which the wrapper logs and passes
    // on.
    EXPECT_EQ(VEXDNSResolverRunWrapper(resolver, nullptr, 0, 2000), 23);
    EXPECT_TRUE(capture_.Contains("VEXDNSResolverRunWrapper failed: ResolveCb result = [23]"));
    EXPECT_EQ(DestroyDefaultDNSResolver(context_, alloc_, resolver), 0);
    EXPECT_EQ(alloc_.live_blocks(), live);

    // A null resolver is caught in the wrapper before any resolver is called, hence another code,
    // 1.
    EXPECT_EQ(VEXDNSResolverRunWrapper(nullptr, rows, 2, 2000), 1);
    EXPECT_TRUE(capture_.Contains("VEXDNSResolverRunWrapper failed: resolve is NULL"));

    // The session's asynchronous resolver lives on the allocator it was given.
    const size_t before = alloc_.live_blocks();
    DnsResolver::IResolver* async = CreateResolverAsync(context_, alloc_);
    ASSERT_NE(async, nullptr);
    EXPECT_GT(alloc_.live_blocks(), before);
    EXPECT_EQ(async->AddRequest("mail.example.test", "A"), DnsResolver::Good);
    // The caller owns the object and frees it through the allocator that made it. The request
    // queued above was never resolved and has to go with it.
    vex::Delete(alloc_.get(), async);
    EXPECT_EQ(alloc_.live_blocks(), before);

    // With allocation failing, creation must end as a null pointer and two log lines, and no
    // exception may reach the caller.
    alloc_.FailAll();
    EXPECT_EQ(CreateResolverAsync(context_, alloc_), nullptr);
    alloc_.FailNone();
    EXPECT_TRUE(capture_.Contains("CreateDNSResolver VEXErrorException:"));
    EXPECT_TRUE(capture_.Contains("CreateResolverAsync : CreateResolver error code 3"));

}

// No library is loaded into this context, so the lookup of the interface fails. The two calls that
// return a code give 10, the asynchronous one gives null, and the caller's pointer is left null.
TEST(OlderGlue, WithoutTheInterface) {
    vextest::CountingAllocator alloc;
    vextest::LogCapture capture;
    dynamic_context_t* context = CreateDynamicContext(alloc);
    VEXDNSResolver* resolver = nullptr;
    EXPECT_EQ(InitDefaultDNSResolver(context, alloc, &resolver), 10);
    EXPECT_EQ(resolver, nullptr);
    EXPECT_TRUE(capture.Contains("InitDefaultDNSResolver failed: QueryInterface<VEXDNSResolverInterface> returned NULL"));
    EXPECT_EQ(DestroyDefaultDNSResolver(context, alloc, nullptr), 10);
    EXPECT_TRUE(capture.Contains("DestroyDefaultDNSResolver failed: QueryInterface<VEXDNSResolverInterface> returned NULL"));
    EXPECT_EQ(CreateResolverAsync(context, alloc), nullptr);
    EXPECT_TRUE(capture.Contains("CreateResolverAsync : failed query interface for VEXDNSResolverAsyncFactory"));
    DestroyDynamicContext(context);
}

TEST(OlderGlueNamespaces, RunsInsidePrivateNamespaces) {
    // In an ordinary run the fixture's tests skip themselves; this starts them where Inside()
    // holds and takes over their exit status.
    const auto status = vextest::PrivateNetwork::RunSelf("OlderGlueInside.*");
    if (!status) GTEST_SKIP() << "no private namespaces here";
    EXPECT_EQ(*status, 0);
}

}  // namespace
