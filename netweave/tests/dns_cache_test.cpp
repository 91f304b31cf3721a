// The DNS cache service and its caching resolvers in process, over a fake inner resolver.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "dns_cache.h"
#include "resolver_factories.h"
#include "testing/netweave/host.h"

namespace netweave::dns {
namespace {

using hostlookup::AddressList;
using hostlookup::CacheRequest;
using vextest::netweave::Addresses;
using vextest::netweave::FakeForwardResolver;
using vextest::netweave::Host;
using vextest::netweave::Texts;
using Clock = std::chrono::steady_clock;

constexpr char kAsk[] = "dnscache\tforward resolution of multi.test";
// The lifetime is in units of 100 ns: 24 * 3600 * 10000000 = 864000000000, one day.
constexpr char kTtl[] = "dnscache\tInternalResolve FindEntryOrInsertTemporary with temporary TTL=864000000000";
constexpr char kMiss[] = "dnscache\tnot found in cache - query resolver";
constexpr char kWaiting[] = "dnscache\tfound in cache - query is in progress - waiting";
constexpr char kHit[] = "dnscache\tfound in cache";
// Logged for a remembered failure and also when a waiter runs out of time; the text has to match
// to the character.
constexpr char kFailed[] = "dnscache\tfound in cache - wasn`t resolved";

class DnsCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        oxa::IObject* object = nullptr;
        ASSERT_EQ(CreateDnsCache(&host.locator, &object), 0);
        cache = oxa::RefPtr<oxa::IObject>::Adopt(object);
        // A borrowed pointer to the concrete class, used for the test hooks and the tables; it is
        // valid only while `cache` holds its reference.
        impl = static_cast<DnsCache*>(static_cast<hostlookup::IDnsCache*>(object));
        inner.addresses = {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5"};
    }
    void TearDown() override {
        // The references go before the checks: a resolver or cache still alive could hold `inner`
        // or allocated memory, and both checks would report that as a leak.
        resolver.Reset();
        cache.Reset();
        EXPECT_EQ(inner.references(), 0);
        EXPECT_TRUE(host.allocator.balanced());
    }

    oxa::RefPtr<hostlookup::IForwardResolver> Caching() {
        oxa::RefPtr<hostlookup::IForwardResolver> made;
        EXPECT_EQ(impl->CreateForwardResolver(&inner, made.Out()), 0);
        return made;
    }
    oxa::result_t Resolve(AddressList& out, const char16_t* name = u"multi.test", const uint32_t* maxCount = nullptr) {
        return resolver->Resolve(oxa::u16string_t(name), maxCount, &out);
    }

    Host host;
    FakeForwardResolver inner;
    oxa::RefPtr<oxa::IObject> cache;
    DnsCache* impl = nullptr;
    oxa::RefPtr<hostlookup::IForwardResolver> resolver;
};

TEST_F(DnsCacheTest, ConcurrentAskersOfOneNameWaitForOneQuery) {
    resolver = Caching();
    inner.Block();
    std::promise<void> waiting;
    std::atomic<bool> told{false};
    impl->SetBeforeWaitHookForTesting([&] {
        // The hook may run more than once, and a second set_value on the same promise would throw.
        if (!told.exchange(true)) waiting.set_value();
    });
    AddressList first_list;
    AddressList second_list;
    std::thread first([&] { EXPECT_EQ(Resolve(first_list), 0); });
    // The first asker is inside the inner resolver by now, so its temporary entry exists before
    // the second starts; without this either thread could send the query and the trace order would
    // vary.
    inner.WaitForCalls(1);
    std::thread second([&] { EXPECT_EQ(Resolve(second_list), 0); });
    // Unblocked earlier, the query could end before the second asker looked, which would then log
    // a plain hit and no waiting.
    waiting.get_future().wait();
    inner.Unblock();
    first.join();
    second.join();
    EXPECT_EQ(inner.calls(), 1);
    EXPECT_EQ(Texts(first_list), inner.addresses);
    EXPECT_EQ(Texts(second_list), inner.addresses);
    EXPECT_EQ(host.tracer.texts(),
              (std::vector<std::string>{kAsk, kTtl, kMiss, kAsk, kTtl, kWaiting,
                                        "dnscache\tsucceeded forward resolution of multi.test", kHit}));
}

TEST_F(DnsCacheTest, AFailureIsRememberedAndNotAskedAgain) {
    resolver = Caching();
    inner.result = oxa::result::MediaError;
    AddressList list;
    EXPECT_EQ(Resolve(list), oxa::result::MediaError);
    host.tracer.Clear();
    // The cache keeps the fact of a failure, not its code: MediaError goes to the first caller, a
    // later one gets NotFound.
    EXPECT_EQ(Resolve(list), oxa::result::NotFound);
    EXPECT_EQ(inner.calls(), 1);
    EXPECT_EQ(host.tracer.texts(), (std::vector<std::string>{kAsk, kTtl, kFailed}));
}

// The caller's earlier list must neither be cached nor count against maxCount.
TEST_F(DnsCacheTest, TheCallersOldListNeverReachesTheCache) {
    resolver = Caching();
    const uint32_t two = 2;
    // With a limit of 2 and the stale address counted in, there would be room for only one new
    // address; the fake offers five, so the expected result is exactly its first two.
    AddressList list = Addresses({"stale"});
    ASSERT_EQ(Resolve(list, u"multi.test", &two), 0);
    EXPECT_EQ(Texts(list), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
    AddressList later = Addresses({"other"});
    ASSERT_EQ(Resolve(later, u"multi.test", &two), 0);
    EXPECT_EQ(Texts(later), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
    EXPECT_EQ(inner.calls(), 1);
}

TEST_F(DnsCacheTest, SettingsKeepTheirValuesAndLowerTheCapacity) {
    hostlookup::DnsCacheSettings settings;
    ASSERT_EQ(impl->GetSettings(&settings), 0);
    EXPECT_EQ(settings.successTtl, 864000000000u);
    // One hour: 3600 * 10000000.
    EXPECT_EQ(settings.failureTtl, 36000000000u);
    EXPECT_EQ(impl->SetSettings(nullptr), oxa::result::InvalidArgument);
    EXPECT_EQ(impl->GetSettings(nullptr), oxa::result::InvalidArgument);
    oxa::RefPtr<hostlookup::IDnsCacheSettingsReceiver> receiver;
    ASSERT_EQ(oxa::Query(cache.get(), receiver), 0);
    EXPECT_EQ(receiver->SetSettings(nullptr), oxa::result::InvalidArgument);

    ASSERT_EQ(receiver->SetSettings(&(settings = {0, 0, 10, 0})), 0);
    resolver = Caching();
    host.tracer.Clear();
    AddressList list;
    // Five names stay under the capacity of 10, so the later drop to 2 has three entries to evict,
    // and does so inside SetSettings without waiting for an insert.
    for (const char16_t* name : {u"multi.test", u"a.test", u"b.test", u"c.test", u"d.test"}) {
        ASSERT_EQ(Resolve(list, name), 0);
    }
    EXPECT_EQ(host.tracer.texts()[1], kTtl);  // both lifetimes 0: temporary entries live a day
    EXPECT_EQ(impl->forward_table().size(), 5u);
    ASSERT_EQ(impl->SetSettings(&(settings = {0, 0, 2, 0})), 0);
    EXPECT_EQ(impl->forward_table().size(), 2u);
    hostlookup::DnsCacheSettings read;
    ASSERT_EQ(impl->GetSettings(&read), 0);
    EXPECT_EQ(read.forwardCapacity, 2u);
    EXPECT_EQ(impl->Clear(), 0);
    EXPECT_EQ(impl->forward_table().size(), 0u);
}

TEST_F(DnsCacheTest, AWaiterWithoutAnOutcomeGivesUpAtItsTimeOut) {
    AddressList list;
    const CacheRequest request{0, 0, 10000000};  // one second
    // This call makes the test the one that must resolve the name, and it never records an
    // outcome, so the next call can only end by its time-out.
    ASSERT_EQ(impl->ForwardLookup(oxa::u16string_t(u"multi.test"), &request, &list), oxa::result::NotMatched);
    const auto start = Clock::now();
    EXPECT_EQ(impl->ForwardLookup(oxa::u16string_t(u"multi.test"), &request, &list), oxa::result::NotFound);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
    EXPECT_EQ(host.tracer.texts().back(), kFailed);
}

// An outcome recorded after a waiter read "in progress" but before it slept must wake it, and one
// waiter's wake-up must not swallow another's.
TEST_F(DnsCacheTest, NoWaiterSleepsThroughARecordedOutcome) {
    const CacheRequest request{0, 0, 50000000};  // five seconds: a missed wake-up shows as a stall
    const oxa::u16string_t a(u"a.test");
    const oxa::u16string_t b(u"b.test");
    AddressList list;
    ASSERT_EQ(impl->ForwardLookup(a, &request, &list), oxa::result::NotMatched);
    // The hook runs on the waiting thread itself, between its reading of the entry and its sleep,
    // so the notification comes while nobody sleeps. A wait that did not check for the outcome
    // again would last the full five seconds, far beyond the 100 ms allowed.
    impl->SetBeforeWaitHookForTesting([&] { impl->ForwardSucceeded(a, &request, Addresses({"192.0.2.1"})); });
    auto start = Clock::now();
    EXPECT_EQ(impl->ForwardLookup(a, &request, &list), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(Texts(list), std::vector<std::string>{"192.0.2.1"});

    const oxa::u16string_t c(u"c.test");
    // Both names need a temporary entry first, so that the two threads below wait instead of being
    // told to resolve.
    ASSERT_EQ(impl->ForwardLookup(b, &request, &list), oxa::result::NotMatched);
    ASSERT_EQ(impl->ForwardLookup(c, &request, &list), oxa::result::NotMatched);
    std::mutex mutex;
    std::condition_variable arrived;
    int waiters = 0;
    impl->SetBeforeWaitHookForTesting([&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++waiters;
        arrived.notify_all();
    });
    auto wait_for = [&](const oxa::u16string_t& name) {
        AddressList out;
        const oxa::result_t rc = impl->ForwardLookup(name, &request, &out);
        // The time is taken on the waiter's own thread, as the main thread collects the results
        // one after the other and would charge c with any delay of b.
        return std::make_pair(rc, Clock::now());
    };
    // A deferred task would not start until get(), and the wait for two arrivals below would never
    // end.
    auto on_b = std::async(std::launch::async, wait_for, b);
    auto on_c = std::async(std::launch::async, wait_for, c);
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers waiters that arrived before this wait began, and spurious wake-ups.
        // Only after both have read "in progress" are the outcomes recorded.
        arrived.wait(lock, [&] { return waiters >= 2; });
    }
    start = Clock::now();
    impl->ForwardSucceeded(b, &request, Addresses({"192.0.2.2"}));
    impl->ForwardSucceeded(c, &request, Addresses({"192.0.2.3"}));
    for (auto* waiter : {&on_b, &on_c}) {
        const auto [rc, at] = waiter->get();
        EXPECT_EQ(rc, 0);
        EXPECT_LT(at - start, std::chrono::milliseconds(100));
    }
    // The hook refers to the mutex, condition variable and counter of this test, so it is removed
    // before they go out of scope.
    impl->SetBeforeWaitHookForTesting(nullptr);
}

TEST_F(DnsCacheTest, CreationNeedsTheInnerTimeOut) {
    oxa::RefPtr<hostlookup::IForwardResolver> made;
    EXPECT_EQ(impl->CreateForwardResolver(nullptr, made.Out()), oxa::result::InvalidArgument);
    // The inner resolver's refusal to give its time-out interface comes back unchanged, and no
    // half-made object is handed out.
    inner.timeout_query_result = oxa::result::NotSupported;
    EXPECT_EQ(impl->CreateForwardResolver(&inner, made.Out()), oxa::result::NotSupported);
    EXPECT_FALSE(made);
    inner.timeout_query_result = 0;

    // The time-out copy follows the inner resolver and is passed on.
    const uint32_t five = 5;
    resolver = Caching();
    oxa::RefPtr<hostlookup::IResolverTimeout> timeout;
    ASSERT_EQ(oxa::Query(resolver.get(), timeout), 0);
    EXPECT_EQ(timeout->SetTimeout(&five), 0);
    EXPECT_EQ(inner.timeout(), 5u);
    EXPECT_EQ(timeout->SetTimeout(nullptr), oxa::result::InvalidArgument);
    EXPECT_EQ(timeout->GetTimeout(nullptr), oxa::result::InvalidArgument);
    oxa::RefPtr<hostlookup::IResolveObservable> none;
    EXPECT_EQ(oxa::Query(resolver.get(), none), oxa::result::InterfaceNotSupported);
}

}  // namespace
}  // namespace netweave::dns
