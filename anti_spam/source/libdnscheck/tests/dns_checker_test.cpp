/*
 * Exercises the DNS checker from list setup to weights and sender facts, against a local DNS
 * server and, for late answers, a silent UDP port. The usual path is to create a checker, add zone
 * lists or enable sender checks, copy the runtime information, build the batch, resolve it, run
 * the evaluation and read the getters; dns_checker_check covers the batch steps in one call.
 * Several tests skip the network and inspect the batch or set statuses by hand. Tests that do
 * resolve need a ResolverHandle in scope, since it installs the server list the resolver uses.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DIdavo/VEXError.h"
#include "dns-checker.h"
#include "resolver_impl.h"
#include "testing/dns/dns_server.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"

namespace {

// Ties a checker to its scope, so it is destroyed even when a failed ASSERT returns early from a
// test.
struct CheckerDeleter {
    void operator()(dns_checker* checker) const { dns_checker_destroy(checker); }
};
using Checker = std::unique_ptr<dns_checker, CheckerDeleter>;

// Uses EXPECT because ASSERT needs a function returning void; after a failure the caller gets a
// null checker.
Checker NewChecker(const VEXAllocator* allocator) {
    int err = 0;
    Checker checker(dns_checker_create(allocator, &err, 0));
    EXPECT_NE(checker, nullptr);
    return checker;
}

// Kept on the heap because the structure holds arrays of 1000 and 1024 entries. All zero means
// null strings, zero counts and no client address, so a test sets only the fields it is about.
std::unique_ptr<dns_checker_runtime_info> Info() {
    auto info = std::make_unique<dns_checker_runtime_info>();
    std::memset(info.get(), 0, sizeof *info);
    return info;
}

// A default resolver straight on a DNSResolver: what the engine session hands the checker.
class ResolverHandle {
public:
    // The server list is set by a free function, not on this object, so the latest handle decides
    // for all of them. object_ points at resolver_ and handle_ at object_, so a handle must not be
    // copied or moved.
    explicit ResolverHandle(const std::string& servers) {
        DnsResolver::SetTestServers(servers.c_str());
        object_ = DefaultResolverContext{vex_get_allocator(), &resolver_};
        handle_ = VEXDNSResolver{VEXDefaultResolverRun, &object_};
    }
    // Withdraws the test servers, so a later test cannot use the address of a server that is gone.
    ~ResolverHandle() { DnsResolver::SetTestServers(nullptr); }
    VEXDNSResolver* get() { return &handle_; }

private:
    DnsResolver::DNSResolver resolver_;
    DefaultResolverContext object_{};
    VEXDNSResolver handle_{};
};

vextest::DnsZoneData Zones(uint16_t silent_port) {
    vextest::DnsZoneData data;
    data.zones = {"rbl1.test", "rbl2.test", "rbl3.test", "example.test", "in-addr.arpa"};
    data.addresses = {{"10.2.0.192.rbl1.test", "127.0.0.2"}, {"10.2.0.192.rbl2.test", "127.0.0.4"},
                      {"20.2.0.192.rbl2.test", "127.0.0.2"}};
    data.mxs = {{"mail.example.test", "mx.example.test", 10}};
    data.hosts = {{"helo.example.test", "192.0.2.50"}};
    data.forwards = {{"slow.test", silent_port}};
    return data;
}

// The weights are powers of ten, so a sum shows which zones matched and how often.
const dns_zone_entry kRblZones[] = {{0, 1, "rbl1.test"}, {0, 10, "rbl2.test"}, {0, 100, "rbl3.test"}};

// Checks the order of the batch, the address changing slowest. Two addresses and three zones give
// six requests, and request 4 is the second address in the second zone, 20.2.0.192.rbl2.test.
TEST(DnsChecker, PathAddressesAgainstRblZonesInAddressMajorOrder) {
    vextest::SilentUdpListener silent;
    vextest::DnsServer server(Zones(silent.port()));
    ResolverHandle handle(server.ServerCsv());
    Checker checker = NewChecker(vex_get_allocator());
    int err = 0;
    // The return value is the list's id, not a status; the first list of a kind gets 0.
    ASSERT_EQ(dns_checker_add_rbl_zone(checker.get(), kRblZones, 3, &err), 0);
    auto info = Info();
    info->path_addresses[0] = VEXIPAddress{192, 0, 2, 10, 0};
    info->path_addresses[1] = VEXIPAddress{192, 0, 2, 20, 0};
    info->path_address_count = 2;
    ASSERT_NE(dns_checker_copy_runtime_info(checker.get(), info.get(), &err), nullptr);

    dns_checker_requests requests{};
    // All zone kinds are asked for, but only the RBL kind has a list and no sender check is
    // enabled, so nothing else joins the batch.
    ASSERT_NE(dns_checker_ctx_init(checker.get(), DNS_CHECKER_ALL_ZONES, &requests, &err), nullptr);
    ASSERT_EQ(dns_checker_get_request_count(checker.get(), &requests, &err), 6u);
    VEXDNSRequest* records = dns_checker_get_response_list(checker.get(), &requests, &err);
    const char* names[] = {"10.2.0.192.rbl1.test", "10.2.0.192.rbl2.test", "10.2.0.192.rbl3.test",
                           "20.2.0.192.rbl1.test", "20.2.0.192.rbl2.test", "20.2.0.192.rbl3.test"};
    for (int i = 0; i < 6; ++i) {
        EXPECT_STREQ(records[i].name, names[i]);
        EXPECT_EQ(records[i].type, VEX_DNS_REQ_A);
    }

    // Here 0 means success, unlike the calls around it that return a pointer.
    ASSERT_EQ(dns_checker_resolve(checker.get(), handle.get(), 2000, records, 6), 0);
    ASSERT_NE(dns_checker_run(checker.get(), &requests, &err), nullptr);

    // 127.0.0.2 and 127.0.0.4 count alike; NXDOMAIN adds nothing.
    int out_of_range = -1;
    // The first address is listed in rbl1 (1) and rbl2 (10), the second only in rbl2 (10), which
    // makes 21; a hit in rbl3 would have added 100.
    EXPECT_EQ(dns_checker_get_rbl_weight(checker.get(), 0, &out_of_range), 1 + 10 + 10);
    EXPECT_EQ(out_of_range, 0);
    // One query per request: nothing was repeated or asked twice.
    EXPECT_EQ(server.QueryCount(), 6u);
}

// Covers the three sender facts and the difference between a negative answer and none. A domain
// without MX is not routable, but an MX lookup that times out leaves the sender routable, so a
// slow server does not count against it.
TEST(DnsChecker, SenderFacts) {
    vextest::SilentUdpListener silent;
    vextest::DnsServer server(Zones(silent.port()));
    ResolverHandle handle(server.ServerCsv());
    struct Case {
        const char* mail_from;
        VEXIPAddress client;
        uint32_t routable;
        const char* host_name;  // null: the lookup failed
    } cases[] = {
        {"<user@missing.example.test>", {192, 0, 2, 99, 0}, 0, ""},
        {"user@mail.example.test", {192, 0, 2, 99, 0}, 1, ""},
        {"user@mx.slow.test", {192, 0, 2, 99, 0}, 1, ""},
    };
    for (const auto& c : cases) {
        // A checker for each case keeps the results of one from reaching the next.
        Checker checker = NewChecker(vex_get_allocator());
        dns_checker_enable_ip_from_check(checker.get());
        dns_checker_enable_mail_from_check(checker.get());
        dns_checker_enable_helo_check(checker.get());
        auto info = Info();
        info->mail_from = c.mail_from;
        info->helo = "helo.example.test";
        info->client_address = c.client;
        info->client_address_length = 4;
        int err = 0;
        ASSERT_NE(dns_checker_copy_runtime_info(checker.get(), info.get(), &err), nullptr);
        // The short timeout bounds the wait for the silent port. The HELO address is expected in
        // the slow case too, so one late answer must not spoil the others in the batch.
        ASSERT_NE(dns_checker_check(checker.get(), handle.get(), nullptr, 300, &err), nullptr);
        EXPECT_EQ(dns_checker_is_mail_from_routable(checker.get()), c.routable) << c.mail_from;
        ASSERT_NE(dns_checker_get_ip_from_resolved_name(checker.get()), nullptr);
        EXPECT_STREQ(dns_checker_get_ip_from_resolved_name(checker.get()), c.host_name);
        const VEXIPAddress helo = dns_checker_get_helo_address(checker.get());
        EXPECT_EQ((std::vector<int>{helo.p1, helo.p2, helo.p3, helo.p4}), (std::vector<int>{192, 0, 2, 50}));
    }

    // A PTR that times out leaves the host name null.
    vextest::DnsZoneData slow;
    slow.zones = {"example.test"};
    // Forwarding the reverse zone to the silent port makes the same PTR question go unanswered.
    slow.forwards = {{"in-addr.arpa", silent.port()}};
    vextest::DnsServer slow_server(slow);
    // Replaces the server list of the first handle, which is not used again.
    ResolverHandle slow_handle(slow_server.ServerCsv());
    Checker checker = NewChecker(vex_get_allocator());
    dns_checker_enable_ip_from_check(checker.get());
    auto info = Info();
    info->client_address = VEXIPAddress{192, 0, 2, 99, 0};
    info->client_address_length = 4;
    int err = 0;
    ASSERT_NE(dns_checker_copy_runtime_info(checker.get(), info.get(), &err), nullptr);
    ASSERT_NE(dns_checker_check(checker.get(), slow_handle.get(), nullptr, 300, &err), nullptr);
    EXPECT_EQ(dns_checker_get_ip_from_resolved_name(checker.get()), nullptr);
}

// Brackets and quotes are stripped, and text without @ is taken as the domain. An empty label, a
// label with a hyphen at either end, or an empty domain yields no request at all.
TEST(DnsChecker, MailFromDomainForms) {
    struct Case {
        const char* mail_from;
        const char* asked;  // null: no request
    } cases[] = {
        {"<user@mail.example.test>", "mail.example.test"},
        {"\"user@mail.example.test\"", "mail.example.test"},
        {"mail.example.test", "mail.example.test"},
        {"user@exa..mple.test", nullptr},
        {"user@-bad.example.test", nullptr},
        {"user@bad-.example.test", nullptr},
        {"user@", nullptr},
    };
    for (const auto& c : cases) {
        Checker checker = NewChecker(vex_get_allocator());
        dns_checker_enable_mail_from_check(checker.get());
        auto info = Info();
        info->mail_from = c.mail_from;
        int err = 0;
        ASSERT_NE(dns_checker_copy_runtime_info(checker.get(), info.get(), &err), nullptr);
        dns_checker_requests requests{};
        ASSERT_NE(dns_checker_ctx_init(checker.get(), DNS_CHECKER_ALL_ZONES, &requests, &err), nullptr);
        if (c.asked == nullptr) {
            EXPECT_EQ(requests.count, 0u) << c.mail_from;
            // An empty batch has no record array, so count must be looked at before records.
            EXPECT_EQ(requests.records, nullptr);
        } else {
            ASSERT_EQ(requests.count, 1u) << c.mail_from;
            EXPECT_EQ(requests.records[0].type, VEX_DNS_REQ_MX);
            EXPECT_STREQ(requests.records[0].name, c.asked);
        }
        ASSERT_NE(dns_checker_run(checker.get(), &requests, &err), nullptr);
        // Nothing was resolved here, so both a missing and an unanswered MX request must leave the
        // sender routable.
        EXPECT_EQ(dns_checker_is_mail_from_routable(checker.get()), 1u);
    }
}

TEST(DnsChecker, UrlDomainsAreCopiedExactlyAndOverlongNamesLeftOut) {
    Checker checker = NewChecker(vex_get_allocator());
    const dns_zone_entry surbl[] = {{0, 5, "surbl.test"}};
    int err = 0;
    ASSERT_EQ(dns_checker_add_surbl_zone(checker.get(), surbl, 1, &err), 0);
    // The given bytes end the heap block: reading one past them is an ASan error.
    auto exact = std::make_unique<char[]>(12);
    // Twelve characters fill the block completely, with no room for a NUL, so the checker has to
    // rely on the given length.
    std::memcpy(exact.get(), "example.test", 12);
    // Longer than the 255 octets a DNS name may have.
    const std::string overlong(300, 'a');
    auto info = Info();
    info->url_domains[0] = exact.get();
    info->url_domain_lengths[0] = 12;
    info->url_domains[1] = overlong.c_str();
    // Its length stays 0 from Info, which means the text runs up to its NUL.
    info->url_domains[2] = "spam.test";
    info->url_domain_count = 3;
    ASSERT_NE(dns_checker_copy_runtime_info(checker.get(), info.get(), &err), nullptr);

    dns_checker_requests requests{};
    ASSERT_NE(dns_checker_ctx_init(checker.get(), DNS_CHECKER_ALL_ZONES, &requests, &err), nullptr);
    // Three domains but two requests: the overlong one is dropped, and its successor moves up to
    // index 1.
    ASSERT_EQ(requests.count, 2u);
    EXPECT_STREQ(requests.records[0].name, "example.test.surbl.test");
    EXPECT_STREQ(requests.records[1].name, "spam.test.surbl.test");
    // descs and records run in parallel, so the same index describes the same request.
    EXPECT_EQ(requests.descs[1].kind, SURBL_RESOLVE);

    // Statuses are set by hand in place of a resolver. Only the answered request may count, so the
    // sum is 5; 10 would mean the failed one was added too.
    requests.records[1].status = VEX_DNS_RESP_OK;
    requests.records[0].status = VEX_DNS_RESP_ERROR;
    ASSERT_NE(dns_checker_run(checker.get(), &requests, &err), nullptr);
    int out_of_range = 0;
    EXPECT_EQ(dns_checker_get_surbl_weight(checker.get(), 0, &out_of_range), 5);
}

// Walks through the ways a weight can be absent. A result of -1 alone is ambiguous: out_of_range
// tells a bad index (1) from a kind with no list or no results yet (0).
TEST(DnsChecker, WeightIndexBounds) {
    Checker checker = NewChecker(vex_get_allocator());
    int out_of_range = -1;
    EXPECT_EQ(dns_checker_get_rbl_weight(checker.get(), 0, &out_of_range), -1);
    EXPECT_EQ(out_of_range, 0);
    int err = 0;
    ASSERT_EQ(dns_checker_add_rbl_zone(checker.get(), kRblZones, 3, &err), 0);
    ASSERT_EQ(dns_checker_add_rbl_zone(checker.get(), kRblZones, 1, &err), 1);
    EXPECT_EQ(dns_checker_get_rbl_weight(checker.get(), 1, &out_of_range), -1);  // no results yet
    EXPECT_EQ(out_of_range, 0);
    auto info = Info();
    ASSERT_NE(dns_checker_copy_runtime_info(checker.get(), info.get(), &err), nullptr);
    // With two lists the valid indexes are 0 and 1, so these are the nearest values outside on
    // either side.
    for (int index : {-1, 2}) {
        // Reset to the opposite of the expected value, to prove that the getter writes it.
        out_of_range = 0;
        EXPECT_EQ(dns_checker_get_rbl_weight(checker.get(), index, &out_of_range), -1) << index;
        EXPECT_EQ(out_of_range, 1) << index;
    }
    // Copying the runtime information is enough to have results: the sum starts at 0 without any
    // lookup.
    EXPECT_EQ(dns_checker_get_rbl_weight(checker.get(), 1, &out_of_range), 0);
    EXPECT_EQ(out_of_range, 0);
    EXPECT_EQ(dns_checker_get_rbl_count(checker.get()), 2u);
}

// Getters on a fresh checker must give neutral answers, and each rejected argument must log its
// own indication.
TEST(DnsChecker, EmptyCheckerAndNullArguments) {
    vextest::LogCapture log(VEX_LOG_ERROR);
    Checker checker = NewChecker(vex_get_allocator());
    EXPECT_EQ(dns_checker_is_mail_from_routable(checker.get()), 1u);  // before any runtime information
    EXPECT_EQ(dns_checker_get_ip_from_resolved_name(checker.get()), nullptr);
    VEXDNSResolver handle{VEXDefaultResolverRun, nullptr};
    int err = 0;
    EXPECT_EQ(dns_checker_check(checker.get(), &handle, nullptr, 100, &err), nullptr);
    // The number is part of the logged text and tells the argument checks apart, so a change to
    // the checker has to keep it in step with these tests.
    EXPECT_TRUE(log.Contains("VEX_ERROR_INDICATION at lib/libdnscheck/dns-checker:1061"));

    dns_checker_requests requests{};
    struct Case {
        bool result_null;
        int line;
    } cases[] = {
        {dns_checker_ctx_init(nullptr, 0, &requests, &err) == nullptr, 673},
        {dns_checker_ctx_init(checker.get(), 0, nullptr, &err) == nullptr, 678},
        {dns_checker_ctx_init(checker.get(), 0, &requests, nullptr) == nullptr, 683},
        {dns_checker_run(nullptr, &requests, &err) == nullptr, 879},
        {dns_checker_get_response_list(checker.get(), nullptr, &err) == nullptr, 967},
        {dns_checker_get_request_count(checker.get(), &requests, nullptr) == 0, 994},
        {dns_checker_resolve(checker.get(), nullptr, 100, nullptr, 1) == 1, 1012},
        {dns_checker_check(checker.get(), nullptr, nullptr, 100, &err) == nullptr, 1041},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.result_null) << c.line;
        EXPECT_TRUE(log.Contains("VEX_ERROR_INDICATION at lib/libdnscheck/dns-checker:" + std::to_string(c.line)))
            << c.line;
    }
}

// Besides independence, checks that reading a missing list and adding an invalid one fail with
// different error codes.
TEST(DnsChecker, ClonesAreIndependentAndListsReadBack) {
    Checker source = NewChecker(vex_get_allocator());
    int err = 0;
    ASSERT_EQ(dns_checker_add_user_rbl(source.get(), kRblZones, 3, &err), 0);
    dns_checker_enable_helo_check(source.get());
    Checker clone(dns_checker_clone(vex_get_allocator(), source.get(), &err));
    ASSERT_NE(clone, nullptr);
    // Destroying the source first proves that the clone holds its own zone names and lists, since
    // the source's memory is gone when they are read.
    source.reset();

    uint64_t count = 0;
    const dns_zone_entry* entries = dns_checker_get_user_rbl_list(clone.get(), 0, &count, &err);
    ASSERT_NE(entries, nullptr);
    ASSERT_EQ(count, 3u);
    EXPECT_STREQ(entries[2].zone, "rbl3.test");
    EXPECT_EQ(entries[2].weight, 100u);
    // The clone has one list, so id 1 does not exist yet; the add below then receives exactly that
    // id.
    EXPECT_EQ(dns_checker_get_user_rbl_list(clone.get(), 1, &count, &err), nullptr);
    EXPECT_EQ(err, 1);
    EXPECT_EQ(dns_checker_add_user_rbl(clone.get(), kRblZones, 1, &err), 1);

    const dns_zone_entry missing[] = {{0, 1, nullptr}};
    err = 0;
    EXPECT_EQ(dns_checker_add_rbl_zone(clone.get(), missing, 1, &err), -1);
    EXPECT_EQ(err, 3);
    // The rejected add leaves no empty list behind, so later ids are not shifted.
    EXPECT_EQ(dns_checker_get_rbl_count(clone.get()), 0u);

    EXPECT_EQ(dns_checker_clone(vex_get_allocator(), nullptr, &err), nullptr);
    vextest::CountingAllocator refusing;
    // Every allocation now fails, which tests creation from its very first step.
    refusing.FailAll();
    err = 0;
    EXPECT_EQ(dns_checker_create(refusing.get(), &err, 0), nullptr);
    EXPECT_EQ(err, 3);
    // A failed creation must hand back whatever it took.
    EXPECT_EQ(refusing.live_blocks(), 0u);
}

}  // namespace
