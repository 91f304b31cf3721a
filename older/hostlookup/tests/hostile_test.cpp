// Crafted answers from testing/dns/crafted_responder.py on 127.0.0.2:53, through whole runs of
// both resolvers: every one ends in a status, none in a crash.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "DIdavo/VexMemory.h"
#include "hostlookup/default_resolver.h"
#include "hostlookup/dns_resolver.h"
#include "testing/dns/private_network.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/local_server.h"

namespace {

// The status of an A row for each kind of crafted answer.
const std::map<std::string, int32_t> kAddressStatus = {
    {"ok", VEX_DNS_RESP_OK},          {"loop", VEX_DNS_RESP_ERROR},        {"outside", VEX_DNS_RESP_ERROR},
    {"trailing", VEX_DNS_RESP_ERROR}, {"big", VEX_DNS_RESP_ERROR},         {"short", VEX_DNS_RESP_ERROR},
    {"tc", VEX_DNS_RESP_ERROR},       {"tcempty", VEX_DNS_RESP_HOST_NOT_FOUND}, {"wrongid", VEX_DNS_RESP_ERROR},
    {"wrongsource", VEX_DNS_RESP_ERROR}, {"refused", VEX_DNS_RESP_ERROR}, {"servfail", VEX_DNS_RESP_ERROR},
    {"formerr", VEX_DNS_RESP_ERROR},  {"notimp", VEX_DNS_RESP_ERROR},      {"rcode9", VEX_DNS_RESP_HOST_NOT_FOUND},
    {"nxdomain", VEX_DNS_RESP_HOST_NOT_FOUND}, {"empty", VEX_DNS_RESP_HOST_NOT_FOUND}, {"silent", VEX_DNS_RESP_ERROR},
};

// The network is shared by the suite, while the responder is started again for each test. Outside
// the namespaces network_ stays null, and deleting it then does nothing.
class CraftedInside : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (vextest::PrivateNetwork::Inside()) network_ = new vextest::PrivateNetwork();
    }
    static void TearDownTestSuite() {
        delete network_;
        network_ = nullptr;
    }
    void SetUp() override {
        if (!vextest::PrivateNetwork::Inside()) GTEST_SKIP() << "runs inside private namespaces only";
        ASSERT_TRUE(network_ != nullptr && network_->ready());
        responder_.emplace(std::vector<std::string>{"python3", VEX_CRAFTED_RESPONDER, "127.0.0.2", "53", "{port}"},
                           vextest::Protocol::kUdp);
        // A resolver reads this file when it is created, so it must be in place before the tests
        // make one.
        std::ofstream("/etc/resolv.conf") << "nameserver 127.0.0.2\n";
    }

    static inline vextest::PrivateNetwork* network_ = nullptr;
    std::optional<vextest::LocalServer> responder_;
    vextest::CountingAllocator alloc_;
    vextest::LogCapture capture_;
};

TEST_F(CraftedInside, DefaultResolverGivesEveryRowAStatus) {
    std::vector<DefaultResolverRequest> rows;
    std::vector<std::string> kinds;
    for (const auto& [kind, status] : kAddressStatus) {
        // 18 kinds times 4 types give 72 rows in one run, so a crafted answer to one row could
        // also disturb its neighbours.
        for (int32_t type : {VEX_DNS_REQ_A, VEX_DNS_REQ_PTR, VEX_DNS_REQ_MX, VEX_DNS_REQ_TXT}) {
            // The row is zeroed, so a PTR row asks for the address 0.0.0.0.
            DefaultResolverRequest row{};
            row.type = type;
            std::snprintf(row.name, sizeof row.name, "%s.crafted.test", kind.c_str());
            // A PTR row asks by address; its reverse name's first label is a number, answered "ok".
            rows.push_back(row);
            // kinds runs parallel to rows: entry i names the answer that row i asked for. The
            // checks need it because a row's name can be overwritten by its result.
            kinds.push_back(kind);
        }
    }
    void* handle = nullptr;
    ASSERT_EQ(VEXDNSResolverCreate(alloc_, &handle), 0);
    // The run succeeds although many rows fail.
    EXPECT_EQ(VEXDefaultResolverRun(handle, rows.data(), static_cast<uint32_t>(rows.size()), 600), 0);
    EXPECT_EQ(VEXDNSResolverDestroy(handle), 0);
    for (size_t i = 0; i < rows.size(); ++i) {
        // Any of the three statuses will do for the other types; A rows are held to the exact one
        // in the table.
        EXPECT_THAT(rows[i].status, ::testing::AnyOf(0, 1, 2)) << kinds[i];
        // Even the largest answer must not push the text length past 511.
        EXPECT_LE(rows[i].text_length, 511u);
        if (rows[i].type == VEX_DNS_REQ_A) EXPECT_EQ(rows[i].status, kAddressStatus.at(kinds[i])) << kinds[i];
        if (rows[i].type == VEX_DNS_REQ_TXT && kinds[i] == "servfail") EXPECT_EQ(rows[i].status, 1);
    }
    // The map is sorted, so row 0 is the A row of "big"; its type must come through the run
    // unchanged.
    EXPECT_EQ(rows[0].type, VEX_DNS_REQ_A);
    EXPECT_EQ(alloc_.live_blocks(), 0u);
}

// Files each answer under its kind and type, so "ok.crafted.test" asked for A becomes "ok/A". A
// second report for the same key would replace the first. Returning 0 lets the batch go on.
struct Collector : DnsResolver::IResolverHandler {
    int OnResponse(const DnsResolver::IAnswerExtractor* answer) override {
        std::string kind = answer->GetDomain();
        kind = kind.substr(0, kind.find('.'));
        statuses[kind + "/" + answer->GetRequestType()] = answer->GetStatus();
        records[kind + "/" + answer->GetRequestType()] = answer->GetRecordsCount();
        return 0;
    }
    std::map<std::string, unsigned> statuses;
    std::map<std::string, uint64_t> records;
};

TEST_F(CraftedInside, AsynchronousResolverReportsEveryRequest) {
    DnsResolver::IResolver* resolver = nullptr;
    ASSERT_EQ(CreateDNSResolver(alloc_, &resolver), 0);
    std::vector<std::string> names;
    for (const auto& entry : kAddressStatus) names.push_back(entry.first + ".crafted.test");
    for (const std::string& name : names) {
        for (const char* type : {"A", "TXT"}) ASSERT_EQ(resolver->AddRequest(name.c_str(), type), DnsResolver::Good);
    }
    Collector handler;
    EXPECT_EQ(resolver->Resolve(600, &handler), DnsResolver::Good);
    // 18 kinds with 2 types each make 36 keys, so no request went unreported.
    EXPECT_EQ(handler.statuses.size(), 2 * kAddressStatus.size());
    EXPECT_EQ(handler.statuses["ok/A"], DnsResolver::DnsOk);
    EXPECT_EQ(handler.records["ok/A"], 1u);
    // Here the two resolvers differ. This one reports the server's success and leaves out the
    // record it could not parse, giving no records, where the default resolver marks the row as an
    // error.
    EXPECT_EQ(handler.statuses["loop/A"], DnsResolver::DnsOk);
    EXPECT_EQ(handler.records["loop/A"], 0u);
    EXPECT_EQ(handler.statuses["silent/A"], DnsResolver::DnsTimeoutExpired);
    EXPECT_EQ(handler.statuses["nxdomain/TXT"], DnsResolver::DnsHostNotFound);
    EXPECT_EQ(handler.statuses["tc/A"], DnsResolver::DnsError);
    EXPECT_TRUE(capture_.Contains(
        "ParseResourceRecords can't parse dns answer for domain : (trailing.crafted.test) request type : (A)"));

    // A record that cannot be allocated while answers are read ends the run, not the engine.
    ASSERT_EQ(resolver->AddRequest("ok.crafted.test", "A"), DnsResolver::Good);
    // The request is queued before allocations start to fail, so the failure falls inside Resolve.
    alloc_.FailFrom(1);
    EXPECT_EQ(resolver->Resolve(600, &handler), DnsResolver::InternalError);
    alloc_.FailNone();
    vex::Delete(alloc_.get(), resolver);
    // What the failed run had already allocated must be released too, not just the resolver.
    EXPECT_EQ(alloc_.live_blocks(), 0u);
}

TEST(CraftedNamespaces, RunsInsidePrivateNamespaces) {
    // The same program runs again with this filter inside private namespaces, where the fixture
    // above does not skip.
    const auto status = vextest::PrivateNetwork::RunSelf("CraftedInside.*");
    if (!status) GTEST_SKIP() << "no private namespaces here";
    EXPECT_EQ(*status, 0);
}

}  // namespace
