/*
 * Runs the DNS check context against servers on the local machine and checks blocklist hits,
 * resolver errors, user lists, reverse lookups, SPF, timeouts and name tables. The fixture starts
 * a responder that fails queries, a zone server that forwards one zone to it, a resolver on that
 * server and a template checker holding three blocklist zones. Contexts are made from the
 * template; CallDNSChecker sends their blocklist queries and the getters then read the results,
 * while ResolveSpf resolves on its own. User lists have to be added before CallDNSChecker so that
 * their queries join the batch.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "DIdavo/VEXError.h"
#include "DNSCheckContext.h"
#include "VEXDNSBLListImpl.h"
#include "dns_fakes.h"
#include "testing/dns/dns_server.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"

namespace {

using namespace ctxtest;

// Answers every query on a UDP port of 127.0.0.1 with SERVFAIL, the question echoed.
class ServfailResponder {
public:
    ServfailResponder() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Binding to port 0 lets the system pick a free port; getsockname then tells which one it
        // was.
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, when the socket and the port are ready for Serve.
        thread_ = std::thread([this] { Serve(); });
    }
    ~ServfailResponder() {
        // The flag has to come before the join, or Serve would never end, and the socket is closed
        // last so that Serve does not use a closed descriptor.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }

private:
    void Serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms limit bounds how long the destructor waits for the loop to see stop_.
            if (poll(&p, 1, 50) <= 0)
                continue;
            unsigned char packet[512];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n =
                recvfrom(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &length);
            // A DNS header has 12 bytes; anything shorter cannot be answered.
            if (n < 12)
                continue;
            packet[2] = 0x81;  // a response to a recursive query
            packet[3] = 0x82;  // recursion available, SERVFAIL
            // Bytes 6 to 11 are the counts of answer, authority and additional records, set to
            // zero because the reply carries none. The id in bytes 0 and 1 stays, so the resolver
            // can match the reply to its query.
            std::memset(packet + 6, 0, 6);
            sendto(fd_, packet, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    // Atomic because the destroying thread writes it while Serve reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class DnsContextTest : public ::testing::Test {
protected:
    DnsContextTest() {
        vextest::DnsZoneData data;
        data.zones = {"zen.test", "user.test", "z.t", "spf.test", "2.0.192.in-addr.arpa"};
        data.ptrs = {{"99.2.0.192.in-addr.arpa", "mx.example.test"}};
        data.txts = {{"spf.test", {"v=spf1 ip4:192.0.2.99 -all"}}};
        data.addresses = {{"99.2.0.192.zen.test", "127.0.0.2"},
                          {"99.2.0.192.user.test", "127.0.0.3"},
                          {"4.3.2.1.z.t", "127.0.0.2"}};
        // Queries for fail.test go to the responder, which turns them into resolver errors.
        data.forwards = {{"fail.test", servfail_.port()}};
        server_ = std::make_unique<vextest::DnsServer>(data);
        resolver_ = std::make_unique<ResolverHandle>(server_->ServerCsv());
        int err = 0;
        template_.reset(dns_checker_create(vex_get_allocator(), &err, 0));
        // The second field is the weight that a hit in the zone reports.
        const dns_zone_entry zen{0, 7, "zen.test"};
        const dns_zone_entry fail{0, 3, "fail.test"};
        const dns_zone_entry short_zone{0, 5, "z.t"};
        // The return value is the zone's index, 0, 1 and 2 in order of adding. The tests pass it
        // to DNSChecker_DNSBLResult.
        EXPECT_EQ(dns_checker_add_rbl_zone(template_.get(), &zen, 1, &err), 0);
        EXPECT_EQ(dns_checker_add_rbl_zone(template_.get(), &fail, 1, &err), 1);
        EXPECT_EQ(dns_checker_add_rbl_zone(template_.get(), &short_zone, 1, &err), 2);
    }

    std::unique_ptr<TestDnsContext> Context(const Switches& on = {}) {
        return std::make_unique<TestDnsContext>(*resolver_, template_.get(), on);
    }

    // Declared first so that its port is known when the server is set up, and destroyed after the
    // server that forwards to it.
    ServfailResponder servfail_;
    std::unique_ptr<vextest::DnsServer> server_;
    std::unique_ptr<ResolverHandle> resolver_;
    Checker template_;
};

TEST_F(DnsContextTest, DnsblHitErrorTextAndOnePassOnly) {
    auto context = Context();
    ASSERT_EQ(context->CallDNSChecker(), 0u);

    // Of the three zones just zen.test lists the default sender 192.0.2.99.
    ASSERT_EQ(context->GetDNSBLResultCount(), 1);
    EXPECT_STREQ(context->GetDNSBLResult(0), "192.0.2.99 in (default) zen.test");
    EXPECT_EQ(context->GetDNSBLResult(-1), nullptr);
    EXPECT_EQ(context->GetDNSBLResult(1), nullptr);
    // This index is the zone's, while GetDNSBLResult counts hits. Zone 1 failed to resolve and
    // gives 0.
    EXPECT_EQ(context->DNSChecker_DNSBLResult(0), 7);
    EXPECT_EQ(context->DNSChecker_DNSBLResult(1), 0);

    // The name missing from z.t is an ordinary negative answer and not an error, so fail.test
    // alone is counted.
    ASSERT_EQ(context->GetDNSErrorsCount(), 1);
    EXPECT_STREQ(context->GetDNSError(0),
                 "name=99.2.0.192.fail.test, ip=0.0.0.0, response_status=VEX_DNS_RESP_ERROR, "
                 "request_type=RBL_RESOLVE, req_dns_type=VEX_DNS_REQ_A");
    EXPECT_EQ(context->GetDNSError(1), nullptr);

    const size_t queries = server_->QueryCount();
    EXPECT_EQ(context->CallDNSChecker(), 0u);
    EXPECT_EQ(context->DNSChecker_DNSBLResult(0), 7);
    // An unchanged query count shows that the second call answered from the kept results.
    EXPECT_EQ(server_->QueryCount(), queries);
    EXPECT_EQ(context->GetDNSBLResultCount(), 1);
}

TEST_F(DnsContextTest, ShortNameHitGivesWeightButNoText) {
    auto context = Context();
    context->sender = VEXIPAddress{1, 2, 3, 4, 0};
    ASSERT_EQ(context->CallDNSChecker(), 0u);
    EXPECT_EQ(context->DNSChecker_DNSBLResult(2), 5);
    // The hit counts in the weight above but does not enter the list of result texts.
    EXPECT_EQ(context->GetDNSBLResultCount(), 0);
}

TEST_F(DnsContextTest, UserListsResolveInTheSameBatchAfterTheMainResults) {
    auto context = Context();
    VEXDNSBLListImpl list(vex_get_allocator());
    ASSERT_EQ(list.Add("user.test", 5), 0);
    vextest::LogCapture log(VEX_LOG_DEBUG);
    ASSERT_EQ(context->AddUserDnsbl(&list), 0);
    EXPECT_EQ(context->UserDnsblId(), 0);
    EXPECT_TRUE(log.Contains("AddVEXDNSBLList: RBL was added. cid = 0. Entry count = 1"));

    ASSERT_EQ(context->CallDNSChecker(), 0u);
    size_t batches = 0;
    // The comparison is with the whole message, so one match means that the default and the user
    // zones were resolved in a single batch.
    for (const std::string& text : log.texts())
        batches += text == "CallDNSChecker: REQUESTS" ? 1 : 0;
    EXPECT_EQ(batches, 1u);
    ASSERT_EQ(context->GetDNSBLResultCount(), 2);
    EXPECT_STREQ(context->GetDNSBLResult(0), "192.0.2.99 in (default) zen.test");
    EXPECT_STREQ(context->GetDNSBLResult(1), "192.0.2.99 in (user) user.test");
    // The weight given in list.Add is reported apart from the default zones, whose indexes do not
    // shift.
    EXPECT_EQ(context->DNSChecker_UserDNSBLResult(), 5);
    EXPECT_EQ(context->DNSChecker_DNSBLResult(0), 7);
}

TEST_F(DnsContextTest, UnavailableContextsAnswerNotAvailable) {
    struct Case {
        const char* name;
        bool dns;
        bool hooks;
        const char* line;
    };
    // The first case turns DNS off in the switches; the second leaves it on but clears the
    // context's hooks, and no log line is checked there.
    const Case cases[] = {
        {"dns off", false, true, "CallDNSChecker: dns disabled"},
        {"default hooks", true, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Switches on;
        on.dns = c.dns;
        auto context = Context(on);
        context->hooks = c.hooks;
        vextest::LogCapture log(VEX_LOG_DEBUG);
        EXPECT_EQ(context->CallDNSChecker(), 23u);
        if (c.line != nullptr)
            EXPECT_TRUE(log.Contains(c.line));
        // Expected true with DNS off and false with the default hooks.
        EXPECT_EQ(context->DNSChecker_IsMailFromRoutable(), !c.dns);
        // -1 says that no answer is available, in contrast to the 0 of a zone without a hit.
        EXPECT_EQ(context->DNSChecker_DNSBLResult(0), -1);
        EXPECT_EQ(context->DNSChecker_UserDNSBLResult(), -1);
        EXPECT_FALSE(context->DNSChecker_IPFromNotInDNS());
        EXPECT_EQ(context->GetDNSBLResultCount(), 0);
        EXPECT_EQ(context->DNSChecker_SPFResult(), -1);
        EXPECT_EQ(context->ResolveSpf("192.0.2.99", "a@example.test", "helo", 1000), -1);
        EXPECT_STREQ(context->GetSpfResolvedDomain(), "");
    }
    // Neither case may have sent anything, not even through ResolveSpf.
    EXPECT_EQ(server_->QueryCount(), 0u);
}

TEST_F(DnsContextTest, ReverseLookupOfTheSenderReachesTheMessage) {
    // Switched on in the template before the contexts are made from it.
    dns_checker_enable_ip_from_check(template_.get());
    struct Case {
        VEXIPAddress sender;
        const char* name;
        bool not_in_dns;
    };
    const Case cases[] = {{{192, 0, 2, 99, 0}, "mx.example.test", false}, {{192, 0, 2, 98, 0}, "", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto context = Context();
        context->with_client = true;
        context->sender = c.sender;
        // Called without CallDNSChecker before it, so the lookup is started by the query itself.
        EXPECT_EQ(context->DNSChecker_IPFromNotInDNS(), c.not_in_dns);
        // The message is told once per context, with an empty name if nothing was found.
        EXPECT_EQ(context->resolved_names, (std::vector<std::string>{c.name}));
    }
}

TEST_F(DnsContextTest, SpfFollowsTheSettings) {
    Switches on;
    on.spf = true;
    auto context = Context(on);
    EXPECT_EQ(context->ResolveSpf("192.0.2.99", "user@spf.test", "helo.spf.test", 1000),
              Spf::SPF_RESULT_PASS);
    EXPECT_EQ(context->ResolveSpf("192.0.2.98", "user@spf.test", "helo.spf.test", 1000),
              Spf::SPF_RESULT_FAIL);
    // The domain comes from the sender's address and not from the helo name.
    EXPECT_STREQ(context->GetSpfResolvedDomain(), "spf.test");
    // ResolveSpf does not feed this result, which stays unavailable.
    EXPECT_EQ(context->DNSChecker_SPFResult(), -1);

    VEXCheckSettings settings{};
    // use_SPF is left at zero, so ResolveSpf gives -1 and the domain found earlier is cleared.
    settings.use_DNS = 1;
    context->DNSReconfigure(&settings);
    EXPECT_EQ(context->ResolveSpf("192.0.2.99", "user@spf.test", "helo.spf.test", 1000), -1);
    EXPECT_STREQ(context->GetSpfResolvedDomain(), "");
    settings.use_SPF = 1;
    context->DNSReconfigure(&settings);
    EXPECT_EQ(context->ResolveSpf("192.0.2.99", "user@spf.test", "helo.spf.test", 1000),
              Spf::SPF_RESULT_PASS);
}

TEST_F(DnsContextTest, TimeoutZeroMeansTenSeconds) {
    Switches on;
    on.timeout_ms = 0;
    auto context = Context(on);
    EXPECT_EQ(context->GetTimeout(), 10000u);
    VEXCheckSettings settings{};
    settings.use_DNS = 1;
    // Turns the default lists on, so that CallDNSChecker has zones to resolve and gets as far as
    // logging its timeout.
    settings.use_DNSBL_default_list = 1;
    context->DNSReconfigure(&settings);
    vextest::LogCapture log(VEX_LOG_FLOOD);
    ASSERT_EQ(context->CallDNSChecker(), 0u);
    EXPECT_TRUE(log.Contains("CallDNSChecker: resolving with timeout 10000"));
}

TEST(DnsContextSilentServer, ReturnsWithinTheTimeout) {
    vextest::SilentUdpListener silent;
    ResolverHandle resolver(silent.ServerCsv());
    int err = 0;
    Checker checker(dns_checker_create(vex_get_allocator(), &err, 0));
    const dns_zone_entry zen{0, 7, "zen.test"};
    ASSERT_EQ(dns_checker_add_rbl_zone(checker.get(), &zen, 1, &err), 0);
    Switches on;
    on.timeout_ms = 300;
    TestDnsContext context(resolver, checker.get(), on);
    const auto start = std::chrono::steady_clock::now();
    // Running out of time is no failure of the call: it returns 0 and there are no hits.
    EXPECT_EQ(context.CallDNSChecker(), 0u);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The 300 ms timeout plus 200 ms for scheduling.
    EXPECT_LT(elapsed, std::chrono::milliseconds(500));
    EXPECT_EQ(context.GetDNSBLResultCount(), 0);
}

// A list that grows between the walk that counts and the walk that copies.
class GrowingList : public VEXDNSBLListImpl {
public:
    using VEXDNSBLListImpl::VEXDNSBLListImpl;
    int GetFirst(DNSBLIterator* it, bool* found) override {
        // A call to GetFirst begins a new walk, so walks tells the counting walk, 1, from the
        // copying walk, 2.
        ++walks;
        seen = 0;
        return GetNext(it, found);
    }
    int GetNext(DNSBLIterator* it, bool* found) override {
        // The counting walk sees 2 entries, later ones would see 50.
        const int limit = walks == 1 ? 2 : 50;
        *found = seen < limit;
        if (*found)
            *it = DNSBLIterator{static_cast<uint32_t>(++seen), "user.test", nullptr, 0};
        // Entry 1 of the copying walk goes through and the call for entry 2 fails, which leaves
        // one copied entry.
        if (fail_second_walk && walks == 2 && seen == 2)
            return VEX_ERROR_INVALID_DATA;
        return VEX_OK;
    }
    int walks = 0;
    int seen = 0;
    bool fail_second_walk = false;
};

TEST_F(DnsContextTest, UserListCopyIsBoundedAndReportsItsFailures) {
    auto context = Context();
    {
        GrowingList list(vex_get_allocator());
        vextest::LogCapture log(VEX_LOG_DEBUG);
        ASSERT_EQ(context->AddUserDnsbl(&list), 0);
        // The copy stops at the 2 entries counted first, although the second walk offers 50.
        EXPECT_TRUE(log.Contains("Entry count = 2"));
    }
    {
        GrowingList list(vex_get_allocator());
        list.fail_second_walk = true;
        vextest::LogCapture log(VEX_LOG_DEBUG);
        EXPECT_EQ(context->AddUserDnsbl(&list), VEX_ERROR_INVALID_DATA);
        // One entry was copied before the failure, so the message names user.test with id 1 as the
        // last.
        EXPECT_TRUE(
            log.Contains("AddVEXDNSBLList: GetNext() error = 2. List copied (not used) partly (1 entries). "
                         "Last(user.test, 1)"));
    }
    {
        VEXDNSBLListImpl empty(vex_get_allocator());
        vextest::LogCapture log(VEX_LOG_DEBUG);
        // An empty list is logged and accepted, while the null list below is an invalid argument.
        EXPECT_EQ(context->AddUserDnsbl(&empty), 0);
        EXPECT_TRUE(log.Contains("AddVEXDNSBLList: User list is empty"));
    }
    EXPECT_EQ(context->AddVEXDNSBLList(nullptr, context->GetUserChecker(), nullptr),
              VEX_ERROR_INVALID_ARGUMENT);
}

// Values without a name give "UNKNOWN" and not null, so the result can go straight into a log
// text. Request kinds are not numbered without gaps: 3 has no name, 256 has one.
TEST(DnsNames, TablesNameKnownValuesOnly) {
    EXPECT_STREQ(DnsQueryTypeName(4), "VEX_DNS_REQ_SPF");
    EXPECT_STREQ(DnsQueryTypeName(5), "UNKNOWN");
    EXPECT_STREQ(DnsResponseStatusName(1), "VEX_DNS_RESP_HOST_NOT_FOUND");
    EXPECT_STREQ(DnsResponseStatusName(3), "UNKNOWN");
    EXPECT_STREQ(DnsRequestKindName(256), "USER_SURBL_RESOLVE");
    EXPECT_STREQ(DnsRequestKindName(3), "UNKNOWN");
}

}  // namespace
