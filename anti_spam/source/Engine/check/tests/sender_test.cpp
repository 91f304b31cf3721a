/*
 * Checks a message check context: which sender address it picks, what it records for DNS checks,
 * how user lists match, how cloud requests are limited and what Lua rule functions give it. Each
 * test prepares a Harness (envelope, settings, lists, Lua state or message), calls Build and
 * asserts on the context, so whatever the context is built from is set first.
 * FillDNSCheckerRuntimeInfo has to run before runtime_info_ is read. Several tests then call
 * PrepareRecheck on the built context to see which results are kept and which start again. Lists
 * and Lua sessions lent to the harness have to outlive the context.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "LuaSession.h"
#include "UserListsApi.h"
#include "context_harness.h"
#include "testing/engine/log_capture.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"

namespace {

using msgtest::Harness;

// Writes one Received field per address in the given order, so the first address ends up in the
// topmost field. An empty list leaves just a Subject and the body, which suits tests that look
// only at the body.
std::string Received(const std::vector<std::string>& addresses, const std::string& body = "body\r\n") {
    std::string message;
    for (const std::string& a : addresses)
        message += "Received: from h (h [" + a + "]) by mx.example.test; Thu, 1 Jan 2026 00:00:00 +0000\r\n";
    return message + "Subject: s\r\n\r\n" + body;
}

std::string Text(const VEXIPAddress& a) {
    return std::to_string(a.p1) + "." + std::to_string(a.p2) + "." + std::to_string(a.p3) + "." + std::to_string(a.p4);
}

TEST(MsgContextSender, IpFromFollowsTheOffset) {
    struct Case {
        const char* client;  // null: no usable envelope address
        uint32_t offset;
        const char* ip_from;
    } cases[] = {
        {"10.1.2.3", 0, "198.51.100.7"}, {"192.0.2.1", 0, "192.0.2.1"},   {"192.0.2.1", 1, "198.51.100.7"},
        {"192.0.2.1", 2, "203.0.113.9"}, {"192.0.2.1", 3, "192.0.2.1"},   {nullptr, 1, "203.0.113.9"},
        {nullptr, 2, "198.51.100.7"},
    };
    for (const Case& t : cases) {
        Harness h;
        h.UseEnvelope();
        if (t.client != nullptr)
            h.SetClient(t.client);
        else
            h.envelope.client_address = {};
        h.settings.ips_offset = t.offset;
        h.Load(Received({"198.51.100.7", "203.0.113.9"}));
        VEXMsgCheckContext& c = h.Build();
        ASSERT_EQ(c.GetConstructionResult(), 0);
        EXPECT_EQ(c.GetIpFrom().length, 4u) << t.offset;
        EXPECT_EQ(Text(c.GetIpFrom().v4), t.ip_from) << (t.client ? t.client : "none") << " " << t.offset;
        uint64_t count = 0;
        // The sender list holds the Received addresses alone; neither the client nor the offset
        // may change it.
        const VEXIPAddress* senders = c.GetSenderAddresses(&count);
        ASSERT_EQ(count, 2u);
        EXPECT_EQ(Text(senders[0]), "198.51.100.7");
        EXPECT_EQ(Text(senders[1]), "203.0.113.9");
    }
}

// With a limit of 0 no Received field is used, so there are no senders and GetIpFrom stays empty
// even though a client address exists. The client must still reach the DNS path, as its only
// entry.
TEST(MsgContextSender, NoReceivedLimitLeavesTheClientAlone) {
    Harness h;
    h.UseEnvelope();
    h.settings.received_headers_limit = 0;
    h.Load(Received({"198.51.100.7"}));
    VEXMsgCheckContext& c = h.Build();
    uint64_t count = 0;
    c.GetSenderAddresses(&count);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(c.GetIpFrom().length, 0u);
    ASSERT_EQ(c.FillDNSCheckerRuntimeInfo(), 0);
    ASSERT_EQ(c.runtime_info_.path_address_count, 1u);
    // The test sets no client, so this is the address the harness envelope starts with.
    EXPECT_EQ(Text(c.runtime_info_.path_addresses[0]), "192.0.2.1");
}

// The client repeats the first Received address, so three mentions must give two path entries. The
// HELO names come in pairs around the rule: "abcd" is refused and "abcde" stored, which differ
// only in length, while a leading hyphen, an empty label and an underscore are each refused. A
// refused name leaves helo null but does not make the fill fail.
TEST(MsgContextSender, RuntimeRecordListsEachAddressOnceAndChecksHelo) {
    struct Case {
        const char* helo;
        bool stored;
    } helos[] = {{"mx.example.test", true}, {"abcd", false}, {"abcde", true}, {"1.2.3.4", true},
                 {"-bad.example", false}, {"a..b.example", false}, {"bad_host.example", false}};
    for (const Case& t : helos) {
        Harness h;
        h.UseEnvelope();
        h.envelope.helo_name = t.helo;
        h.SetClient("198.51.100.7");
        h.Load(Received({"198.51.100.7", "203.0.113.9"}));
        VEXMsgCheckContext& c = h.Build();
        ASSERT_EQ(c.FillDNSCheckerRuntimeInfo(), 0);
        EXPECT_EQ(c.runtime_info_.path_address_count, 2u) << t.helo;
        EXPECT_EQ(c.runtime_info_.helo != nullptr, t.stored) << t.helo;
        EXPECT_STREQ(c.runtime_info_.mail_from, "s@z.test");
    }
}

// The second host is a prefix of the first, so a comparison by substring or prefix would wrongly
// drop it. The third URL has the same host as the second and adds nothing, which leaves two hosts
// in order of appearance.
TEST(MsgContextSender, HostsAreDeduplicatedOnlyWhenEqual) {
    Harness h;
    h.UseEnvelope();
    h.Load(Received({}, "see http://evil.example.com.decoy.net/x and http://evil.example.com/y "
                        "and http://evil.example.com/z\r\n"));
    VEXMsgCheckContext& c = h.Build();
    ASSERT_EQ(c.FillDNSCheckerRuntimeInfo(), 0);
    std::vector<std::string> hosts;
    // Each host is read by pointer and length, so the test does not count on a terminator after
    // it.
    for (uint64_t i = 0; i < c.runtime_info_.url_domain_count; ++i)
        hosts.emplace_back(c.runtime_info_.url_domains[i], c.runtime_info_.url_domain_lengths[i]);
    EXPECT_EQ(hosts, (std::vector<std::string>{"evil.example.com.decoy.net", "evil.example.com"}));
    // Filled once per check.
    c.runtime_info_.url_domain_count = 0;
    // The count was set to 0 by hand; if this second call filled the record again, it would go
    // back to 2.
    EXPECT_EQ(c.FillDNSCheckerRuntimeInfo(), 0);
    EXPECT_EQ(c.runtime_info_.url_domain_count, 0u);
}

TEST(MsgContextSender, LocalOrZeroClients) {
    struct Case {
        bool envelope;
        const char* client;
        bool v6;
        bool expected;
    } cases[] = {{false, "0.0.0.0", false, true}, {true, "127.0.0.1", false, true},
                 {true, "192.0.2.1", false, false}, {true, "0.0.0.0", false, true},
                 {true, "0.0.0.0", true, false}};
    for (const Case& t : cases) {
        Harness h;
        h.with_envelope = t.envelope;
        h.SetClient(t.client);
        // The comma joins both assignments into one statement, so the condition covers the two of
        // them.
        if (t.v6) h.envelope.client_address_v6.p[0] = 0x2a, h.envelope.client_address_v6.p[15] = 1;
        EXPECT_EQ(h.Build().IsIPLocalOrZero(), t.expected) << t.client << t.v6;
    }
}

// Bytes 0x2a and 0x01 form the first group and the last byte the final one. The run of zero groups
// between them shrinks to "::", and 0x0005 is printed without leading zeros.
TEST(MsgContextSender, Ipv6ClientAddressAttribute) {
    Harness h;
    h.UseEnvelope();
    h.envelope.client_address = {};
    h.envelope.client_address_v6.p[0] = 0x2a;
    h.envelope.client_address_v6.p[1] = 0x01;
    h.envelope.client_address_v6.p[15] = 0x05;
    EXPECT_STREQ(h.Build().GetAttribute("client_address"), "2a01::5");
}

// Owns three list handles and a record that merely points to them. Declare it before the Harness:
// locals are destroyed in reverse order, so the context goes first and the lists after it.
struct Lists {
    Lists() {
        black_ip = IPListCreate(nullptr, nullptr);
        black_email = EMailListCreate(nullptr, nullptr);
        black_phrases = PhraseListCreate(nullptr, nullptr);
        record.black_ip = black_ip;
        record.black_email = black_email;
        record.black_phrases = black_phrases;
    }
    ~Lists() {
        IPListDestroy(black_ip);
        EMailListDestroy(black_email);
        PhraseListDestroy(black_phrases);
    }
    VEXListHandle black_ip, black_email, black_phrases;
    VEXUserLists record{};
};

TEST(MsgContextUserLists, IpListsAndTheIpv6OnlyClient) {
    Lists lists;
    ASSERT_EQ(IPListAdd(lists.black_ip, "192.0.2.1"), 0);
    ASSERT_EQ(IPListAdd(lists.black_ip, "0.0.0.0/8"), 0);
    Harness h;
    h.UseEnvelope();
    h.user_lists = &lists.record;
    EXPECT_TRUE(h.Build().IPInUserBlackIPList());
    EXPECT_FALSE(h.context->IPInUserWhiteIPList());
    h.envelope.client_address = {};
    h.envelope.client_address_v6.p[0] = 0x2a;
    h.envelope.client_address_v6.p[15] = 1;
    EXPECT_FALSE(h.Build().IPInUserBlackIPList());
    h.with_envelope = false;
    EXPECT_FALSE(h.Build().IPInUserBlackIPList());
}

TEST(MsgContextUserLists, EmailListMatchesTheDomainThenTheAddress) {
    Lists lists;
    ASSERT_EQ(EMailListAdd(lists.black_email, "@z.test"), 0);
    ASSERT_EQ(EMailListAdd(lists.black_email, "s@y.test"), 0);
    const void* block = nullptr;
    size_t size = 0;
    ASSERT_EQ(EMailGetData(lists.black_email, &block, &size), 0);
    Harness h;
    h.user_lists = &lists.record;
    VEXMsgCheckContext& c = h.Build();
    EXPECT_TRUE(c.EmailInUserBlackEmailList("anyone@z.test"));
    EXPECT_TRUE(c.EmailInUserBlackEmailList("s@y.test"));
    EXPECT_FALSE(c.EmailInUserBlackEmailList("t@y.test"));
    EXPECT_FALSE(c.EmailInUserWhiteEmailList("s@y.test"));
    std::vector<std::string> details;
    c.GetBlackEmailsFound().Rewind();
    const char* text = nullptr;
    void* value = nullptr;
    while (c.GetBlackEmailsFound().Next(&text, &value)) details.emplace_back(text);
    std::sort(details.begin(), details.end());
    EXPECT_EQ(details, (std::vector<std::string>{"@z.test", "s@y.test"}));
    // A recheck starts the match sets again.
    ASSERT_EQ(c.PrepareRecheck(nullptr, &h.settings, &lists.record, nullptr, nullptr), 0u);
    c.GetBlackEmailsFound().Rewind();
    EXPECT_EQ(c.GetBlackEmailsFound().Next(&text, &value), 0);
    vextest::LogCapture log(VEX_LOG_ERROR);
    EXPECT_FALSE(c.EmailInUserBlackEmailList(nullptr));
    EXPECT_TRUE(log.Contains("VEXMsgCheckContext::EmailInUserBlackEmailList: email is NULL"));
}

// The phrase stands in both the subject and the body, yet its weight of 60 counts once. Adding a
// second phrase of weight 50 makes 110, which is reported as 100. The yes-or-no answer is false at
// 60 and true at 100. The second phrase is added after Build, so the list is consulted anew on
// each call.
TEST(MsgContextUserLists, PhraseWeightsCountOncePerPhrase) {
    Lists lists;
    ASSERT_EQ(PhraseListAdd(lists.black_phrases, "cheap pills", 60), 0);
    Harness h;
    h.user_lists = &lists.record;
    h.Load("Subject: cheap pills\r\n\r\nbuy cheap pills today, also free money\r\n");
    VEXMsgCheckContext& c = h.Build();
    EXPECT_EQ(c.UserBlackPhrasesFoundInTextRate(), 60);
    EXPECT_FALSE(c.UserBlackPhrasesFoundInText());
    size_t n = 0;
    EXPECT_EQ(c.GetMsgPartData(&n), nullptr);  // the parts iterator is at its end
    ASSERT_EQ(PhraseListAdd(lists.black_phrases, "free money", 50), 0);
    EXPECT_EQ(c.UserBlackPhrasesFoundInTextRate(), 100);
    EXPECT_TRUE(c.UserBlackPhrasesFoundInText());
    EXPECT_EQ(c.UserWhitePhrasesFoundInTextRate(), 0);
}

using msgtest::Session;

// Six of the calls fail and log the same reason under their own name. CloudSetNotifyString is the
// exception: it succeeds, so it is missing from the list of names checked below.
TEST(MsgContextCloud, WithoutTheTransportProtocolEveryRequestFails) {
    Harness h;
    h.settings.cloud_transport_type = 0;
    VEXMsgCheckContext& c = h.Build();
    vextest::LogCapture log(VEX_LOG_INFO);
    int value = 0;
    EXPECT_EQ(c.CloudSetRequestString("k", "v"), 30u);
    EXPECT_EQ(c.SendToCloud(2), 30u);
    EXPECT_EQ(c.CloudGetAnswer1(&value), 30u);
    EXPECT_EQ(c.CloudGetAnswerString("k"), nullptr);
    EXPECT_EQ(c.CloudGetPQM2Result(), 30u);
    EXPECT_EQ(c.CloudSendNotify(1, 2, 3), 30u);
    EXPECT_EQ(c.CloudSetNotifyString("k", "v"), 0u);
    for (const char* op : {"CloudSetRequestString", "SendToCloud", "CloudGetAnswer1", "CloudGetAnswerString",
                           "CloudGetPQM2Result", "CloudSendNotify"})
        EXPECT_TRUE(log.Contains(std::string(op) + ": DWC transport protocol is not in use")) << op;
    // A null key gives 1 rather than 30, which shows that arguments are checked before the
    // transport.
    EXPECT_EQ(c.CloudSetRequestString(nullptr, "v"), 1u);
}

TEST(MsgContextCloud, SendsOncePerCheckWithItsTimeLimit) {
    msgtest::FakeCloudClient::Record record;
    // Set before Build, because the fake client made there reports into whatever record this
    // points to.
    msgtest::FakeCloudClient::next_record = &record;
    Harness h;
    h.settings.cloud_transport_type = 1;
    h.settings.use_cloud_verdict = 1;
    h.settings.use_cloud_notification = 1;
    VEXMsgCheckContext& c = h.Build();
    ASSERT_EQ(c.GetConstructionResult(), 0);
    EXPECT_EQ(c.CloudSetRequestString("k", "v"), 0u);
    EXPECT_EQ(c.SendToCloud(2), 0u);
    EXPECT_EQ(c.SendToCloud(2), 0u);
    // One entry after two successful calls: the second SendToCloud sends nothing. The argument 2
    // arrives as 2000, so it is turned from seconds into milliseconds.
    EXPECT_EQ(record.send_limits, (std::vector<uint32_t>{2000}));
    int value = 0;
    EXPECT_EQ(c.CloudGetAnswer1(&value), 0u);
    EXPECT_EQ(value, 42);
    EXPECT_STREQ(c.CloudGetAnswerString("k"), "v");
    EXPECT_EQ(c.CloudSendNotify(1, 2, 3), 0u);
    EXPECT_EQ(c.CloudSendNotify(1, 2, 3), 0u);
    // Notifications have no such limit of one per check; both calls go out.
    EXPECT_EQ(record.notifies, 2);

    // A recheck makes a new client and allows one more request, now with the default limit.
    msgtest::FakeCloudClient::Record second;
    msgtest::FakeCloudClient::next_record = &second;
    ASSERT_EQ(c.PrepareRecheck(nullptr, &h.settings, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(c.SendToCloud(0), 0u);
    EXPECT_EQ(second.send_limits, (std::vector<uint32_t>{1500}));

    // A request too big to serialise is not sent.
    msgtest::FakeCloudClient::Record big;
    big.serialize_result = 30;
    msgtest::FakeCloudClient::next_record = &big;
    ASSERT_EQ(c.PrepareRecheck(nullptr, &h.settings, nullptr, nullptr, nullptr), 0u);
    // Success is still returned here, so the empty send_limits is the only sign that nothing went
    // out.
    EXPECT_EQ(c.SendToCloud(2), 0u);
    EXPECT_TRUE(big.send_limits.empty());
}

// The session is declared before the harness so that the Lua state outlives the context using it.
TEST(MsgContextCloud, RuleFunctionsGiveLimitsUrlsAndRoutes) {
    Session rules("route_rules.lua");
    Harness h;
    h.lua = rules.L();
    VEXMsgCheckContext& c = h.Build();
    int value = 0;
    EXPECT_EQ(c.GetConfigParameter("CloudURLsNumberLimit", &value), 0);
    EXPECT_EQ(value, 7);
    int64_t first = 0, second = 0;
    EXPECT_EQ(c.CheckSafeUrl("http://x.test/", 14, &first, &second), 0);
    EXPECT_EQ(first, -5);
    EXPECT_EQ(second, 2147483647);
    EXPECT_EQ(c.CheckSafeUrl("bad", 3, &first, &second), 29);
    Pqm2Attr record{};
    ASSERT_EQ(c.FillPqm2Attr(&record), 0);
    for (int i = 0; i < 4; ++i) {
        uint8_t bytes[4];
        // Copied out as bytes so that the check reads the last octet of each route address in
        // memory order.
        std::memcpy(bytes, &record.route[i], 4);
        EXPECT_EQ(bytes[3], i + 1);
    }
    // 255 is the value before any probability is set; after SetSpamProbability(40) a new fill
    // gives 40.
    EXPECT_EQ(record.probability, 255);
    c.SetSpamProbability(40);
    ASSERT_EQ(c.FillPqm2Attr(), 0u);
    EXPECT_EQ(c.GetPqm2Attr().probability, 40);
    VEXIPAddress route{};
    EXPECT_EQ(c.GetFirstRouteIp(&route), 0);
    EXPECT_EQ(Text(route), "198.51.100.1");
    EXPECT_EQ(c.GetMinLongShinglesCount(), 12u);
    // The calls must leave the Lua stack as they found it, or it would grow with each one.
    EXPECT_EQ(lua_gettop(rules.L()), 0);
}

TEST(MsgContextCloud, RulesWithoutTheFunctionsGiveLuaErrors) {
    Session rules("bare_rules.lua");
    Harness h;
    h.lua = rules.L();
    VEXMsgCheckContext& c = h.Build();
    vextest::LogCapture log(VEX_LOG_ERROR);
    int value = 5;
    EXPECT_EQ(c.GetConfigParameter("CloudRequestSizeLimit", &value), 29);
    // A failed call must leave the caller's value alone, so a default put there beforehand
    // survives.
    EXPECT_EQ(value, 5);
    EXPECT_TRUE(log.Contains("LuaFunction: no function with name ext_GetConfigParameter"));
    EXPECT_TRUE(log.Contains("LUA_GetConfigParameter. Something happened while calling lua"));
    VEXIPAddress route{};
    EXPECT_EQ(c.GetFirstRouteIp(&route), 29);
    EXPECT_EQ(c.GetMinLongShinglesCount(), 0u);
    EXPECT_EQ(lua_gettop(rules.L()), 0);
}

}  // namespace

namespace {

// A change outside the DNS settings keeps the filled record, while changed DNS settings clear
// runtime_filled_ so that the next fill does the work again. The new limit of 1 then leaves one
// sender out of the two Received fields.
TEST(MsgContextSender, RecheckKeepsOrRedoesTheSenderData) {
    Harness h;
    h.UseEnvelope();
    h.Load(Received({"198.51.100.7", "203.0.113.9"}));
    VEXMsgCheckContext& c = h.Build();
    ASSERT_EQ(c.FillDNSCheckerRuntimeInfo(), 0);
    ASSERT_EQ(c.runtime_filled_, 1u);
    VEXCheckSettings same = h.settings;
    same.application_id = 9;  // not a DNS field
    ASSERT_EQ(c.PrepareRecheck(nullptr, &same, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(c.runtime_filled_, 1u);

    VEXCheckSettings fewer = same;
    fewer.received_headers_limit = 1;
    fewer.DNS_timeout_in_ms = 700;
    ASSERT_EQ(c.PrepareRecheck(nullptr, &fewer, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(c.runtime_filled_, 0u);
    ASSERT_EQ(c.FillDNSCheckerRuntimeInfo(), 0);
    uint64_t count = 0;
    c.GetSenderAddresses(&count);
    EXPECT_EQ(count, 1u);
}

TEST(MsgContextSender, ReceivedIteratorWalksTheRootFields) {
    Harness h;
    h.Load(Received({"198.51.100.7", "203.0.113.9"}));
    MimeReceivedIterator it = h.Build().GetReceivedIterator();
    EXPECT_NE(it.entity, nullptr);
    EXPECT_EQ(it.position, 0);
}

}  // namespace

namespace {

// The list has a single zone, which must be counted among the RBL zones and not the SURBL ones.
TEST(MsgContextUserLists, UserZonesGoToAChecker) {
    VEXListHandle dnsbl = DNSBLListCreate(nullptr, nullptr);
    ASSERT_EQ(DNSBLListAdd(dnsbl, "bl.example.test", 5), 0);
    VEXUserLists record{};
    record.user_dnsbl = dnsbl;
    Harness h;
    h.user_lists = &record;
    VEXMsgCheckContext& c = h.Build();
    ASSERT_EQ(c.GetConstructionResult(), 0);
    ASSERT_NE(c.GetUserChecker(), nullptr);
    EXPECT_EQ(dns_checker_get_user_rbl_count(c.GetUserChecker()), 1u);
    EXPECT_EQ(dns_checker_get_user_surbl_count(c.GetUserChecker()), 0u);
    // Without user lists the recheck drops the checker.
    ASSERT_EQ(c.PrepareRecheck(nullptr, &h.settings, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(c.GetUserChecker(), nullptr);
    // The handle is a plain local with no owner, so the context that was given it is released
    // before the list is destroyed.
    h.context.reset();
    DNSBLListDestroy(dnsbl);
}

}  // namespace
