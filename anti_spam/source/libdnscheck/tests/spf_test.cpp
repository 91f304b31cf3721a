/*
 * Checks SPF verdicts, the domain each one rests on, and the failure paths, using a small zone
 * answered by a local DNS server. The fixture points the resolver at that server before it creates
 * a checker over the resolver and a counting allocator, and it destroys the checker before
 * counting the blocks left. Two tests stand outside the fixture because they need other
 * surroundings: one where DNS stays silent and one where memory is refused. The test servers are
 * set on the resolver class and not on one object, so the tests that set them clear them again.
 */
#include <gtest/gtest.h>

#include <string>

#include "SpfChecker.h"
#include "resolver_impl.h"
#include "testing/dns/dns_server.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"

namespace {

vextest::DnsZoneData SpfZone() {
    vextest::DnsZoneData data;
    data.zones = {"spf.test", "in-addr.arpa", "ip6.arpa"};
    // SPF joins the strings of a record without adding a space, so the second string of split
    // brings its own; otherwise the text would read "/24-all".
    data.txts = {{"pass.spf.test", {"v=spf1 ip4:192.0.2.0/24 -all"}},
                 {"split.spf.test", {"v=spf1 ip4:192.0.2.0/24", " -all"}},
                 {"soft.spf.test", {"v=spf1 ~all"}},
                 {"six.spf.test", {"v=spf1 ip6:2001:db8::/32 -all"}},
                 {"helo.spf.test", {"v=spf1 ip4:192.0.2.0/24 -all"}}};
    // An address without a TXT record: the name exists but has no policy.
    data.hosts = {{"nospf.spf.test", "192.0.2.77"}};
    return data;
}

class SpfTest : public ::testing::Test {
protected:
    void SetUp() override {
        DnsResolver::SetTestServers(server_.ServerCsv().c_str());
        ASSERT_EQ(CreateSpfChecker(&checker_, &resolver_, allocator_.get()), 0);
    }
    void TearDown() override {
        DestroySpfChecker(checker_);
        DnsResolver::SetTestServers(nullptr);
        // Counted once the checker is gone, so a block still live here was taken and not given
        // back.
        EXPECT_EQ(allocator_.live_blocks(), 0u);
    }

    vextest::DnsServer server_{SpfZone()};
    DnsResolver::DNSResolver resolver_;
    vextest::CountingAllocator allocator_;
    SpfCallWrapper* checker_ = nullptr;
};

TEST_F(SpfTest, VerdictsOfSimplePolicies) {
    struct Case {
        const char* ip;
        const char* mail_from;
        const char* helo;
        int verdict;
        const char* domain;
    } cases[] = {
        {"192.0.2.5", "user@pass.spf.test", "mx.example.test", Spf::SPF_RESULT_PASS, "pass.spf.test"},
        {"198.51.100.1", "user@pass.spf.test", "mx.example.test", Spf::SPF_RESULT_FAIL, "pass.spf.test"},
        {"198.51.100.1", "user@soft.spf.test", "", Spf::SPF_RESULT_SOFTFAIL, "soft.spf.test"},
        {"198.51.100.1", "split.spf.test", "", Spf::SPF_RESULT_FAIL, "split.spf.test"},
        {"192.0.2.5", "split.spf.test", "", Spf::SPF_RESULT_PASS, "split.spf.test"},
        {"2001:db8::1", "user@six.spf.test", "", Spf::SPF_RESULT_PASS, "six.spf.test"},
        {"2001:db9::1", "user@six.spf.test", "", Spf::SPF_RESULT_FAIL, "six.spf.test"},
        {"192.0.2.5", "user@missing.spf.test", "", Spf::SPF_RESULT_NONE, "missing.spf.test"},
        // No record for the sender: the HELO domain's policy decides.
        {"198.51.100.1", "user@nospf.spf.test", "helo.spf.test", Spf::SPF_RESULT_FAIL, "helo.spf.test"},
        {"192.0.2.5", "user@nospf.spf.test", "helo.spf.test", Spf::SPF_RESULT_PASS, "helo.spf.test"},
    };
    // One checker serves the rows in turn, so a domain left over from the row before would show.
    for (const auto& c : cases) {
        EXPECT_EQ(checker_->CallSPF(c.ip, c.mail_from, c.helo, 2000), c.verdict) << c.ip << " " << c.mail_from;
        EXPECT_STREQ(checker_->GetResolvedDomain(), c.domain) << c.mail_from;
    }
}

TEST_F(SpfTest, RefusedInputs) {
    vextest::LogCapture log(VEX_LOG_ERROR);
    // Nothing follows the @ and the HELO name is empty, which leaves no domain to look up.
    EXPECT_EQ(checker_->CallSPF("192.0.2.5", "user@", "", 2000), Spf::SPF_RESULT_INVALID);
    EXPECT_TRUE(log.Contains("SetDomains either mailFrom or helo should be set"));
    EXPECT_STREQ(checker_->GetResolvedDomain(), "");
    EXPECT_EQ(checker_->CallSPF("999.1.1.1", "user@pass.spf.test", "", 2000), Spf::SPF_RESULT_INVALID);
    EXPECT_TRUE(log.Contains("SetIp ip is invalid"));
    EXPECT_EQ(checker_->CallSPF(nullptr, "user@pass.spf.test", "", 2000), Spf::SPF_RESULT_INVALID);
    EXPECT_TRUE(log.Contains("CallSPF: failed to CallSPF catched error (2)"));
    // All three inputs must be turned down before any query is sent.
    EXPECT_EQ(server_.QueryCount(), 0u);
}

TEST(SpfBudget, SpentBudgetIsATemporaryError) {
    // Nothing answers, so no lookup can beat the empty budget.
    vextest::SilentUdpListener silent;
    DnsResolver::SetTestServers(silent.ServerCsv().c_str());
    DnsResolver::DNSResolver resolver;
    SpfCallWrapper* checker = nullptr;
    ASSERT_EQ(CreateSpfChecker(&checker, &resolver, vex_get_allocator()), 0);
    // With no time to spend and no answer, the result must be a temporary error and not "none",
    // which would claim that the domain has no policy.
    EXPECT_EQ(checker->CallSPF("192.0.2.5", "user@pass.spf.test", "", 0), Spf::SPF_RESULT_TEMPERROR);
    DestroySpfChecker(checker);
    DnsResolver::SetTestServers(nullptr);
}

TEST(SpfChecker, CreationFailsWithoutMemory) {
    vextest::CountingAllocator refusing;
    // Set before the creation call, so its first request to this allocator is already refused.
    refusing.FailAll();
    vextest::LogCapture log(VEX_LOG_ERROR);
    DnsResolver::DNSResolver resolver;
    SpfCallWrapper* checker = nullptr;
    EXPECT_EQ(CreateSpfChecker(&checker, &resolver, refusing.get()), 3);
    EXPECT_TRUE(log.Contains("CreateSpfChecker out of memory"));
}

}  // namespace
