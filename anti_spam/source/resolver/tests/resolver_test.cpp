/*
 * Runs a DNS resolver against servers inside the test process and checks what reaches the caller.
 * The tests that resolve follow one path: start a server object, hand its address list to a
 * ServerScope, build a DNSResolver, queue names with AddRequest, then call Resolve with a budget
 * in milliseconds and a RecordingHandler whose seen() list holds the outcome. The server and scope
 * are declared before the resolver, so they outlive it. Two further groups need no answering
 * server: one checks which requests AddRequest refuses, the other how PlanChannel turns a budget
 * into a timeout and a number of tries.
 */
#include <algorithm>
#include <chrono>
#include <string>

#include <ares.h>

#include "resolver_fixture.h"

namespace resolver_test {
namespace {

using DnsResolver::DNSResolver;

// Queues five requests of mixed types and expects the results under the same indexes, so seen[i]
// belongs to the i-th AddRequest whatever order the answers arrive in. A missing name is reported
// through its own entry, while Resolve itself still returns Good.
TEST(ResolverPass, AnswersBecomeRecordsInQueueOrder) {
    vextest::DnsServer server(ExampleZone());
    ServerScope scope(server.ServerCsv());
    DNSResolver resolver;
    ASSERT_EQ(resolver.AddRequest("host.example.test", "A"), DnsResolver::Good);
    ASSERT_EQ(resolver.AddRequest("mail.example.test", "MX"), DnsResolver::Good);
    ASSERT_EQ(resolver.AddRequest("text.example.test", "TXT"), DnsResolver::Good);
    ASSERT_EQ(resolver.AddRequest("10.2.0.192.in-addr.arpa", "PTR"), DnsResolver::Good);
    ASSERT_EQ(resolver.AddRequest("missing.example.test", "A"), DnsResolver::Good);
    RecordingHandler handler;

    ASSERT_EQ(resolver.Resolve(2000, &handler), DnsResolver::Good);

    const auto& seen = handler.seen();
    // ASSERT rather than EXPECT, because the indexing below would run past the vector if a result
    // were absent.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].domain, "host.example.test");
    EXPECT_EQ(seen[0].type, "A");
    EXPECT_EQ(seen[0].status, DnsResolver::DnsOk);
    EXPECT_EQ(seen[0].records, std::vector<std::string>{"192.0.2.1"});
    EXPECT_EQ(seen[1].type, "MX");
    ASSERT_EQ(seen[1].records.size(), 3u);
    EXPECT_EQ(seen[1].records[0].substr(0, 2), "mx");  // exchange names only, no preferences
    // The order of the three MX records is left open, so a sorted copy is compared.
    std::vector<std::string> exchanges = seen[1].records;
    std::sort(exchanges.begin(), exchanges.end());
    EXPECT_EQ(exchanges, (std::vector<std::string>{"mx1.example.test", "mx2.example.test", "mx3.example.test"}));
    EXPECT_EQ(seen[2].records, std::vector<std::string>{"v=spf1 -all"});
    EXPECT_EQ(seen[3].type, "PTR");
    EXPECT_EQ(seen[3].records, std::vector<std::string>{"client.example.test"});
    EXPECT_EQ(seen[4].status, DnsResolver::DnsHostNotFound);
    EXPECT_TRUE(seen[4].records.empty());
}

// Strings inside one TXT record are concatenated, but separate records stay separate: "abcd" and
// "ef" arrive as two entries, not as "abcdef". The lower-case "txt" also shows that the type text
// is matched without regard to case.
TEST(ResolverPass, EachTxtRecordJoinsItsOwnStrings) {
    vextest::DnsServer server(ExampleZone());
    ServerScope scope(server.ServerCsv());
    DNSResolver resolver;
    ASSERT_EQ(resolver.AddRequest("multi.example.test", "txt"), DnsResolver::Good);
    ASSERT_EQ(resolver.AddRequest("host.example.test", "TXT"), DnsResolver::Good);
    RecordingHandler handler;
    ASSERT_EQ(resolver.Resolve(2000, &handler), DnsResolver::Good);
    ASSERT_EQ(handler.seen().size(), 2u);
    std::vector<std::string> records = handler.seen()[0].records;
    std::sort(records.begin(), records.end());
    EXPECT_EQ(records, (std::vector<std::string>{"abcd", "ef"}));
    // A name with an A record and no TXT: an answer without TXT records.
    EXPECT_EQ(handler.seen()[1].status, DnsResolver::DnsHostNotFound);
}

TEST(ResolverPass, HundredsOfQueriesAreAllAnsweredWithinOneTry) {
    // A burst that overflows a socket buffer loses answers, which then time out.
    vextest::DnsZoneData zone = ExampleZone();
    // Replaces the whole address list of the example zone; the names n0 to n599 below this entry
    // are expected to resolve through it.
    zone.addresses = {{"bulk.example.test", "192.0.2.9"}};
    vextest::DnsServer server(zone);
    ServerScope scope(server.ServerCsv());
    DNSResolver resolver;
    constexpr int kQueries = 600;
    for (int i = 0; i < kQueries; ++i) {
        ASSERT_EQ(resolver.AddRequest(("n" + std::to_string(i) + ".bulk.example.test").c_str(), "A"),
                  DnsResolver::Good);
    }
    RecordingHandler handler;
    // A budget of 1500 ms gives a single try in the PlanChannel table below, so a lost answer
    // cannot be hidden by a second try and would show up as a failed status.
    ASSERT_EQ(resolver.Resolve(1500, &handler), DnsResolver::Good);
    ASSERT_EQ(handler.seen().size(), static_cast<size_t>(kQueries));
    for (int i = 0; i < kQueries; ++i) {
        const Seen& seen = handler.seen()[i];
        EXPECT_EQ(seen.domain, "n" + std::to_string(i) + ".bulk.example.test");
        EXPECT_EQ(seen.status, DnsResolver::DnsOk) << seen.domain;
    }
}

// A pass in which nobody answers still returns Good and still delivers one result for each
// request, with the timeout carried in the status.
TEST(ResolverPass, SilentServerTimesOutWithinTheBudget) {
    // More queries than are ever in flight at once: those never sent time out as well.
    vextest::SilentUdpListener silent;
    ServerScope scope(silent.ServerCsv());
    DNSResolver resolver;
    constexpr int kQueries = 100;
    for (int i = 0; i < kQueries; ++i) {
        ASSERT_EQ(resolver.AddRequest(("h" + std::to_string(i) + ".example.test").c_str(), "A"), DnsResolver::Good);
    }
    RecordingHandler handler;

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(resolver.Resolve(500, &handler), DnsResolver::Good);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    ASSERT_EQ(handler.seen().size(), static_cast<size_t>(kQueries));
    for (const Seen& seen : handler.seen()) EXPECT_EQ(seen.status, DnsResolver::DnsTimeoutExpired) << seen.domain;
    // The lower bound sits a little under the 500 ms budget to allow for timer granularity. The
    // upper bound shows that 100 queries share one budget instead of waiting one after another.
    EXPECT_GE(elapsed, std::chrono::milliseconds(450));
    EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
}

// When the handler stops after one result, the rest of that pass is dropped, not kept for later.
// The second Resolve therefore finds an empty queue and delivers nothing.
TEST(ResolverPass, HandlerStopsDeliveryAndNextPassStartsEmpty) {
    vextest::DnsServer server(ExampleZone());
    ServerScope scope(server.ServerCsv());
    DNSResolver resolver;
    ASSERT_EQ(resolver.AddRequest("host.example.test", "A"), DnsResolver::Good);
    ASSERT_EQ(resolver.AddRequest("two.example.test", "A"), DnsResolver::Good);
    RecordingHandler stopper(1);
    ASSERT_EQ(resolver.Resolve(2000, &stopper), DnsResolver::Good);
    ASSERT_EQ(stopper.seen().size(), 1u);
    EXPECT_EQ(stopper.seen()[0].domain, "host.example.test");

    RecordingHandler next;
    EXPECT_EQ(resolver.Resolve(2000, &next), DnsResolver::Good);
    EXPECT_TRUE(next.seen().empty());
    // Both names were asked in the first pass, although one result was delivered. A count above 2
    // would mean that a query was repeated or that the second pass had sent something.
    EXPECT_EQ(server.QueryCount(), 2u);
}

TEST(ResolverRequests, TypeTextsAndRefusals) {
    // No server is reached: nothing refused may be queued, and accepted ones are never resolved.
    struct Case {
        const char* domain;
        const char* type;
        DnsResolver::DNSResult result;
    } cases[] = {
        {"host.example.test", "a", DnsResolver::Good},
        {"host.example.test", "Mx", DnsResolver::Good},
        {"host.example.test", "txt", DnsResolver::Good},
        {"host.example.test", "ptr", DnsResolver::Good},
        {"host.example.test", "AAAA", DnsResolver::InvalidArgument},
        {"host.example.test", "SPF", DnsResolver::InvalidArgument},
        {"host.example.test", "", DnsResolver::InvalidArgument},
        {"host.example.test", nullptr, DnsResolver::InvalidArgument},
        {nullptr, "A", DnsResolver::InvalidArgument},
        {"label-longer-than-sixty-three-characters-is-refused-by-the-query-builder-x.test", "A",
         DnsResolver::InvalidArgument},
    };
    for (const auto& c : cases) {
        // A fresh resolver for each case keeps one refusal or acceptance from influencing the
        // next.
        DNSResolver resolver;
        // Streaming a null char pointer is undefined, so the null type is printed as a fixed text.
        EXPECT_EQ(resolver.AddRequest(c.domain, c.type), c.result) << (c.type ? c.type : "(null)");
    }

    // Checks the refusal from the other side: had the AAAA request been queued, this silent server
    // would have made it time out and the handler would have seen one entry.
    vextest::SilentUdpListener silent;
    ServerScope scope(silent.ServerCsv());
    DNSResolver resolver;
    ASSERT_EQ(resolver.AddRequest("host.example.test", "AAAA"), DnsResolver::InvalidArgument);
    RecordingHandler handler;
    EXPECT_EQ(resolver.Resolve(100, &handler), DnsResolver::Good);
    EXPECT_TRUE(handler.seen().empty());
}

// The timeout follows the budget up to 2000 ms and stays there; a second try appears once the
// budget exceeds 4000. So 4000 gives one try of 2000 ms and 4001 gives two. The flags and option
// mask are the same for each budget.
TEST(ResolverChannel, PerTryTableIsAPureFunctionOfTheBudget) {
    struct Case {
        unsigned budget;
        int timeout_ms;
        int tries;
    } cases[] = {{0, 0, 1}, {1500, 1500, 1}, {1999, 1999, 1}, {2000, 2000, 1},
                 {4000, 2000, 1}, {4001, 2000, 2}, {60000, 2000, 2}};
    for (const auto& c : cases) {
        const DnsResolver::ChannelPlan plan = DnsResolver::PlanChannel(c.budget);
        EXPECT_EQ(plan.timeout_ms, c.timeout_ms) << c.budget;
        EXPECT_EQ(plan.tries, c.tries) << c.budget;
        EXPECT_EQ(plan.flags, 256) << c.budget;
        EXPECT_EQ(plan.optmask, 0x6005) << c.budget;
    }
}

}  // namespace
}  // namespace resolver_test
