/*
 * Checks the resolver against malformed and oversized answers, and in a process that holds many
 * open descriptors. The first test goes through VEXDefaultResolverRun, which writes answers into
 * fixed-size request records; the second drives DNSResolver directly. Both send the queries to a
 * local server through a ServerScope, which must be in place before the pass makes its channel.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "VEXDNSResolver.h"
#include "dns_limits.h"
#include "resolver_fixture.h"
#include "testing/paths.h"

namespace resolver_test {
namespace {

// The record starts zeroed and the copy leaves out its last byte, so the name is terminated
// whatever its length.
VEXDNSRequest Request(uint32_t type, const char* name) {
    VEXDNSRequest request{};
    request.type = type;
    std::strncpy(request.name, name, sizeof request.name - 1);
    return request;
}

TEST(ResolverHostileAnswers, FieldsStayTerminatedWithinTheirSize) {
    vextest::LocalServer responder({"python3", vextest::FixturePath("hostile_dns.py").string(), "{port}"},
                                   vextest::Protocol::kUdp);
    ServerScope scope("127.0.0.1:" + std::to_string(responder.port()));
    DnsResolver::DNSResolver resolver;
    DefaultResolverContext object{vex_get_allocator(), &resolver};
    VEXDNSRequest requests[] = {
        Request(VEX_DNS_REQ_A, "trunc.hostile.test"),   Request(VEX_DNS_REQ_A, "garbled.hostile.test"),
        Request(VEX_DNS_REQ_A, "loop.hostile.test"),    Request(VEX_DNS_REQ_TXT, "txt60.hostile.test"),
        Request(VEX_DNS_REQ_MX, "mx255.hostile.test"),  Request(VEX_DNS_REQ_MX, "garbled.hostile.test"),
        Request(VEX_DNS_REQ_TXT, "trunc.hostile.test"), Request(VEX_DNS_REQ_A, "none.hostile.test"),
    };
    // The run as a whole gives 0 although single lookups fail; each outcome is in its request's
    // own status.
    ASSERT_EQ(VEXDefaultResolverRun(&object, requests, std::size(requests), 1000), 0);

    for (const auto& request : requests) {
        // A length equal to the field's size would mean that the terminator is missing.
        EXPECT_LT(strnlen(request.name, sizeof request.name), sizeof request.name);
        EXPECT_LT(strnlen(request.text, sizeof request.text), sizeof request.text);
    }
    EXPECT_EQ(requests[0].status, VEX_DNS_RESP_ERROR);
    EXPECT_EQ(requests[1].status, VEX_DNS_RESP_ERROR);
    EXPECT_EQ(requests[2].status, VEX_DNS_RESP_ERROR);
    EXPECT_EQ(requests[3].status, VEX_DNS_RESP_OK);
    // The text is longer than its field and is cut to 511 characters and the end.
    EXPECT_EQ(std::strlen(requests[3].text), kDnsTextRoom - 1);
    EXPECT_EQ(requests[4].status, VEX_DNS_RESP_OK);
    EXPECT_EQ(std::strlen(requests[4].name), kDnsNameRoom - 1);
    // Requests 5 and 6 are checked for termination alone, not for their status.
    EXPECT_EQ(requests[7].status, VEX_DNS_RESP_HOST_NOT_FOUND);
}

TEST(ResolverDescriptors, PassWorksWithDescriptorsBeyondTheSelectLimit) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1200) GTEST_SKIP() << "hard descriptor limit too low";
    // Copied before the soft limit is changed, so the last line can restore it.
    const rlimit saved = limit;
    limit.rlim_cur = 1200;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> held;
    // Descriptors are given out lowest number first, so after 1100 open files the resolver's
    // sockets get numbers above 1024, the usual FD_SETSIZE.
    for (int i = 0; i < 1100; ++i) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    }
    {
        vextest::DnsServer server(ExampleZone());
        ServerScope scope(server.ServerCsv());
        DnsResolver::DNSResolver resolver;
        ASSERT_EQ(resolver.AddRequest("host.example.test", "A"), DnsResolver::Good);
        RecordingHandler handler;
        ASSERT_EQ(resolver.Resolve(2000, &handler), DnsResolver::Good);
        ASSERT_EQ(handler.seen().size(), 1u);
        EXPECT_EQ(handler.seen()[0].records, std::vector<std::string>{"192.0.2.1"});
    }
    for (int fd : held) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace resolver_test
