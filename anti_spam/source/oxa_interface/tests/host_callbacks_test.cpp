/*
 * Calls the host callbacks directly, with scripted services in place of the host's, and compares
 * three things: the returned code, what the service was given, and what was written back to the
 * caller. The codes expected here are 0 for success, 1 for a missing context or service, 3 for a
 * failed allocation and 33 for a service that failed; a consumer that stops an enumeration has its
 * own code passed through. The fixture installs a recording tracer as the trace sink for the
 * length of a test, so traced errors can be compared as text. The cloud callbacks look their
 * service up through a locator, while the DNS, host and proxy callbacks get theirs in the context.
 */
#include "HostCallbacks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "OxaBridges.h"
#include "testing/cloud/dwc_facades.h"
#include "testing/oxa/counting_allocator.h"
#include "testing/oxa/host_services.h"
#include "testing/oxa/recording_tracer.h"
#include "testing/oxa/test_locator.h"

namespace {

using namespace vextest::oxa;

// An engine allocator that counts what it is asked and fails on request.
struct EngineAllocator {
    size_t reallocs = 0;
    size_t frees = 0;
    std::vector<size_t> realloc_sizes;
    bool fail = false;
    // The record carries a pointer to its own struct as user data, so the callbacks must be given
    // the record of the object whose counters are read, not one from a copy.
    VEXAllocator record{Alloc, Realloc, Free, this};

    static void* Alloc(void*, size_t size) { return malloc(size); }
    // On a scripted failure the old block is left alone, as with realloc itself, so it still
    // belongs to the caller.
    static void* Realloc(void* user, void* block, size_t size) {
        auto* self = static_cast<EngineAllocator*>(user);
        ++self->reallocs;
        self->realloc_sizes.push_back(size);
        return self->fail ? nullptr : realloc(block, size);
    }
    static void Free(void* user, void* block) {
        ++static_cast<EngineAllocator*>(user)->frees;
        free(block);
    }
};

// A process allocator that keeps the bytes of every block as it was freed.
struct FreedBytes {
    // Holds the live blocks: an entry is added on allocation and erased on free, so an empty map
    // means that each block came back.
    std::map<void*, size_t> sizes;
    std::vector<std::string> freed;
    VEXAllocator record{Alloc, Realloc, Free, this};

    static void* Alloc(void* user, size_t size) {
        void* block = malloc(size);
        static_cast<FreedBytes*>(user)->sizes[block] = size;
        return block;
    }
    // Growing a block is refused outright: the copies under test are expected to be allocated once
    // at their final size.
    static void* Realloc(void*, void*, size_t) { return nullptr; }
    // The bytes are copied out before the block is released, since they can't be read afterwards.
    // Pointer and size are given together, so zero bytes inside a wiped block are kept. A null
    // block is ignored and adds no entry.
    static void Free(void* user, void* block) {
        auto* self = static_cast<FreedBytes*>(user);
        if (block == nullptr)
            return;
        self->freed.emplace_back(static_cast<const char*>(block), self->sizes[block]);
        self->sizes.erase(block);
        free(block);
    }
    // Looks at each freed block on its own; a text split over two blocks would not be found.
    bool AnyHolds(const std::string& text) const {
        for (const std::string& block : freed) {
            if (block.find(text) != std::string::npos)
                return true;
        }
        return false;
    }
};

class HostCallbacksTest : public testing::Test {
protected:
    void SetUp() override { SetOxaTraceSink(&tracer_); }
    // The sink points at a member of the fixture, so it is taken out before that member is
    // destroyed.
    void TearDown() override { SetOxaTraceSink(nullptr); }

    std::vector<std::string> Lines() const { return tracer_.texts(); }

    RecordingTracer tracer_;
    TestServiceLocator locator_;
    // The cloud callbacks take the address of this pointer as their context, not the locator
    // itself.
    oxa::IServiceLocator* locator_ref_ = &locator_;
};

VEXDnsRequest Request(const char* name, uint64_t value, VEXIPAddress address = {}) {
    VEXDnsRequest r{};
    r.query_type = 1;
    // The struct starts zeroed and the last byte is left out of the copy, so a name that is too
    // long is cut but stays terminated.
    strncpy(r.name, name, sizeof r.name - 1);
    r.value = value;
    r.address = address;
    return r;
}

bool Same(const VEXDnsRequest& a, const VEXDnsRequest& b) {
    // Compares bytewise, which also catches a change in a field that the test doesn't name or in
    // the bytes after a name's terminator.
    return memcmp(&a, &b, sizeof a) == 0;
}

TEST_F(HostCallbacksTest, PerRequestDnsSendsOneRecordAtATimeAndStopsAtTheFirstFailure) {
    RecordingDnsResolver resolver;
    // The second call fails, so the third request must not be sent: the counts end as 1, 1.
    resolver.fail_call = 2;
    VEXDnsRequest requests[3] = {Request("a.test", 0x100000005ull, {1, 2, 3, 4, 32}), Request("b.test", 6),
                                 Request("c.test", 7)};
    requests[1].address.mask = 9;  // a mask without an address is not an address
    const VEXDnsRequest before[3] = {requests[0], requests[1], requests[2]};

    EXPECT_EQ(OXADnsResolveCallback(&resolver, requests, 3, 2000), 33);
    EXPECT_EQ(resolver.counts, (std::vector<uint32_t>{1, 1}));
    ASSERT_EQ(resolver.received.size(), 2u);
    // Just the low 32 bits of the value are sent: 0x100000005 arrives as 5.
    EXPECT_EQ(resolver.received[0].value, 5u);
    EXPECT_EQ(std::vector<uint8_t>(resolver.received[0].address, resolver.received[0].address + 4),
              (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(resolver.received[0].mask, 32);
    EXPECT_STREQ(resolver.received[1].name, "b.test");
    EXPECT_EQ(resolver.received[1].mask, 0);
    // The first request was answered before the failure and keeps its answer, although the call as
    // a whole returns 33. The two after it stay byte for byte as they were.
    EXPECT_EQ(requests[0].status, 7u);
    EXPECT_EQ(requests[0].value, 0x11223344u);
    EXPECT_EQ(requests[0].address.p1, 10);
    EXPECT_EQ(requests[0].address.p4, 1);
    EXPECT_EQ(requests[0].address.mask, 24);
    EXPECT_TRUE(Same(requests[1], before[1]));
    EXPECT_TRUE(Same(requests[2], before[2]));

    // An answer without an address leaves the request's own.
    RecordingDnsResolver quiet;
    quiet.answer_address = false;
    VEXDnsRequest one = Request("d.test", 1, {5, 6, 7, 8, 32});
    EXPECT_EQ(OXADnsResolveCallback(&quiet, &one, 1, 0), 0);
    EXPECT_EQ(one.address.p1, 5);
    EXPECT_EQ(one.status, 7u);
}

// Unlike the callback for single requests, this one builds one array for the whole call, so its
// context needs an allocator beside the resolver. The three requests cover no address, IPv6 and
// IPv4.
TEST_F(HostCallbacksTest, BatchDnsSendsTheFamilyOfEachRequestAndFreesItsArray) {
    CountingAllocator allocator;
    RecordingBatchDnsResolver resolver;
    DnsBatchContext context{&allocator, &resolver};
    VEXDnsRequest requests[3] = {Request("none.test", 0x200000001ull), Request("v6.test", 2),
                                 Request("v4.test", 3, {192, 0, 2, 1, 32})};
    // Two non-zero bytes are enough for the request to count as one with an IPv6 address.
    requests[1].address6.p[0] = 0x20;
    requests[1].address6.p[1] = 0x01;

    EXPECT_EQ(OXADnsResolveBatchCallback(&context, requests, 3, 1000), 0);
    ASSERT_EQ(resolver.received.size(), 3u);
    EXPECT_EQ(resolver.received[0].family, kHostDnsNoAddress);
    EXPECT_EQ(resolver.received[0].value, 1u);
    EXPECT_EQ(resolver.received[1].family, kHostDnsIPv6);
    EXPECT_EQ(resolver.received[1].address[1], 0x01);
    EXPECT_EQ(resolver.received[2].family, kHostDnsIPv4);
    EXPECT_EQ(resolver.received[2].address[0], 192);
    // A request sent without an address gets its value back but no address of either family, while
    // the other two get theirs in the field of their own family.
    EXPECT_TRUE(ip4_is_empty(&requests[0].address));
    EXPECT_TRUE(ip6_is_empty(&requests[0].address6));
    EXPECT_EQ(requests[0].value, 0x55667788u);
    EXPECT_EQ(requests[1].address6.p[15], 99);
    EXPECT_EQ(requests[2].address.p4, 99);
    EXPECT_EQ(requests[2].status, 7u);

    resolver.fail = true;
    const VEXDnsRequest before = requests[2];
    // A failed batch is all or nothing for the caller: the request still holds the earlier answer.
    EXPECT_EQ(OXADnsResolveBatchCallback(&context, requests, 3, 1000), 33);
    EXPECT_TRUE(Same(requests[2], before));

    allocator.FailAll(true);
    // With no memory for the array the call ends with 3, although the resolver is still set to
    // fail with 33: the allocation comes first.
    EXPECT_EQ(OXADnsResolveBatchCallback(&context, requests, 3, 1000), 3);
    allocator.FailAll(false);
    // The two calls that got memory made one allocation each; no live block remains, so the array
    // is freed after a failed batch as well as after a good one.
    EXPECT_EQ(allocator.allocations(), 2u);
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

// A null context is an error, but a null array or a count of 0 is a success with nothing to do. In
// the batch case that is decided before the array is allocated, hence the allocation count of 0.
TEST_F(HostCallbacksTest, DnsCallbacksRefuseAMissingContextAndDoNothingForNoRequests) {
    RecordingDnsResolver resolver;
    CountingAllocator allocator;
    RecordingBatchDnsResolver batch;
    DnsBatchContext context{&allocator, &batch};
    VEXDnsRequest request = Request("a.test", 1);
    EXPECT_EQ(OXADnsResolveCallback(nullptr, &request, 1, 0), 1);
    EXPECT_EQ(OXADnsResolveCallback(&resolver, nullptr, 1, 0), 0);
    EXPECT_EQ(OXADnsResolveCallback(&resolver, &request, 0, 0), 0);
    EXPECT_EQ(OXADnsResolveBatchCallback(nullptr, &request, 1, 0), 1);
    EXPECT_EQ(OXADnsResolveBatchCallback(&context, nullptr, 1, 0), 0);
    EXPECT_TRUE(resolver.counts.empty());
    EXPECT_TRUE(batch.counts.empty());
    EXPECT_EQ(allocator.allocations(), 0u);
}

struct Collected {
    std::vector<std::string> items;
    std::vector<ProxyEntry> proxies;
    std::vector<std::string> proxy_texts;
    size_t stop_at = 0;  // 1-based; 0 never
    // Differs from the 0, 1, 3 and 33 of the callbacks, so that a code passed through from the
    // consumer can be told apart.
    int stop_with = 7;
};

int CollectAddress(void* user, const void* item) {
    auto* c = static_cast<Collected*>(user);
    c->items.emplace_back(static_cast<const char*>(item));
    // The item is stored before the count is compared, so the one that stops the enumeration is
    // kept too: with stop_at 2, two items are collected and the second call returns stop_with.
    // After a push the size is at least 1, so stop_at 0 matches nothing.
    return c->items.size() == c->stop_at ? c->stop_with : 0;
}

int CollectProxy(void* user, const void* item) {
    auto* c = static_cast<Collected*>(user);
    const auto* p = static_cast<const ProxyEntry*>(item);
    // This copies the entry but not its strings, which are wiped and freed before the callback
    // returns. They are therefore joined into proxy_texts now, and later checks read just the
    // numbers from the copied entry.
    c->proxies.push_back(*p);
    c->proxy_texts.push_back(std::string(p->host) + " " + p->user + " " + p->password);
    return c->proxies.size() == c->stop_at ? c->stop_with : 0;
}

TEST_F(HostCallbacksTest, HostResolveGivesTheTimeOutFirstAndStopsWhereTheConsumerSays) {
    GetaddrinfoResolver resolver;
    Collected got;
    const HostConsumer consumer{CollectAddress, &got};
    EXPECT_EQ(OXAHostResolveCallback(&resolver, "localhost", 1500, &consumer), 0);
    ASSERT_FALSE(got.items.empty());
    EXPECT_EQ(got.items[0], "127.0.0.1");
    EXPECT_EQ(resolver.timeout(), 1500u);
    // The time-out has to be set before the lookup starts, or it would not apply to it.
    EXPECT_TRUE(resolver.timeout_before_resolve());
    EXPECT_EQ(resolver.last_max_count(), 0u);
    EXPECT_EQ(resolver.hosts(), std::vector<std::u16string>{u"localhost"});

    resolver.Answer({"192.0.2.1", "192.0.2.2", "192.0.2.3"});
    Collected stop;
    stop.stop_at = 2;
    const HostConsumer stopping{CollectAddress, &stop};
    // The consumer's 7 comes back unchanged, and the third address is not delivered.
    EXPECT_EQ(OXAHostResolveCallback(&resolver, "h.test", 10, &stopping), 7);
    EXPECT_EQ(stop.items, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));

    resolver.Fail(static_cast<oxa::result_t>(0x8000004b));
    EXPECT_EQ(OXAHostResolveCallback(&resolver, "h.test", 10, &stopping), 33);
    // One line for the three calls so far, of which the last one failed.
    EXPECT_EQ(Lines().size(), 1u);
    EXPECT_EQ(OXAHostResolveCallback(nullptr, "h.test", 10, &stopping), 1);
    EXPECT_EQ(OXAHostResolveCallback(&resolver, nullptr, 10, &stopping), 1);
    EXPECT_EQ(OXAHostResolveCallback(&resolver, "h.test", 10, nullptr), 1);
    EXPECT_EQ(resolver.references(), 0);
}

// The host with U+00F6 shows the conversion, as it must arrive as the UTF-8 bytes C3 B6. Both
// passwords contain "secret", the text that is searched for in the freed blocks.
std::vector<ScriptedProxy> TwoProxies() {
    return {{u"pr\u00f6xy.test", 8080, 1, u"me", u"first-long-secret"},
            {u"second.test", 3128, 2, u"you", u"second-long-secret"}};
}

// The count is compared first, so that a provider that had nothing freed can't pass as one whose
// passwords were all overwritten.
bool AllUnits(const std::vector<std::u16string>& blocks, char16_t unit, size_t expected_blocks) {
    if (blocks.size() != expected_blocks)
        return false;
    for (const std::u16string& b : blocks) {
        // The last unit is the string's terminator.
        for (size_t i = 0; i + 1 < b.size(); ++i) {
            if (b[i] != unit)
                return false;
        }
    }
    return true;
}

TEST_F(HostCallbacksTest, NetweaveProxiesReachTheConsumerInUtf8AndTheirPasswordsAreZeroedOnRelease) {
    ScriptedNetweaveProvider provider;
    provider.Answer(TwoProxies());
    Collected got;
    const HostConsumer consumer{CollectProxy, &got};
    FreedBytes copies;
    const VEXAllocator* previous = vex_get_allocator();
    // The recording allocator is in place just around the call, so the blocks it sees are those of
    // the callback. The previous one must be back before the recorder goes out of scope.
    vex_set_allocator(&copies.record);
    EXPECT_EQ(OXAProxyResolveCallback(&provider, "http://target.test/", 4000, &consumer), 0);
    vex_set_allocator(previous);
    // The UTF-8 copies went, wiped, and the consumer saw them whole.
    EXPECT_EQ(copies.freed.size(), 6u);
    // Two proxies with a host, a user and a password each make the six freed blocks; nothing is
    // left live.
    EXPECT_TRUE(copies.sizes.empty());
    EXPECT_FALSE(copies.AnyHolds("secret"));
    EXPECT_EQ(provider.url, u"http://target.test/");
    EXPECT_EQ(provider.type_mask, 1u);
    EXPECT_EQ(provider.timeout, 4000u);
    EXPECT_EQ(got.proxy_texts, (std::vector<std::string>{"pr\xc3\xb6xy.test me first-long-secret",
                                                         "second.test you second-long-secret"}));
    ASSERT_EQ(got.proxies.size(), 2u);
    EXPECT_EQ(got.proxies[0].port, 8080);
    EXPECT_EQ(got.proxies[0].authKind, 1u);
    EXPECT_EQ(got.proxies[1].authKind, 2u);
    // The provider's own UTF-16 strings are wiped too, separately from the UTF-8 copies, before
    // they go back to it.
    EXPECT_TRUE(AllUnits(provider.freed_passwords(), u'\0', 2));

    Collected stop;
    stop.stop_at = 1;
    const HostConsumer stopping{CollectProxy, &stop};
    EXPECT_EQ(OXAProxyResolveCallback(&provider, "http://target.test/", 1, &stopping), 7);
    EXPECT_EQ(stop.proxies.size(), 1u);
    provider.Fail(-5);
    EXPECT_EQ(OXAProxyResolveCallback(&provider, "http://target.test/", 1, &stopping), 33);
    // Six in total, two from each of the three calls: the list is wiped and released even when the
    // consumer stops at the first proxy or the provider reports an error.
    EXPECT_TRUE(AllUnits(provider.freed_passwords(), u'\0', 6));
    EXPECT_EQ(OXAProxyResolveCallback(nullptr, "u", 1, &stopping), 1);
    EXPECT_EQ(OXAProxyResolveCallback(&provider, nullptr, 1, &stopping), 1);
    EXPECT_EQ(OXAProxyResolveCallback(&provider, "u", 1, nullptr), 1);
    EXPECT_EQ(provider.references(), 0);
}

// This provider is asked by host and port, so the callback has to take the URL apart first. A URL
// without a port gives port 0, and one without a host fails with 33 before the provider is called.
TEST_F(HostCallbacksTest, PsProxiesAreAskedForTheUrlsHostAndPortAndTheirPasswordsEndAsZ) {
    const struct {
        const char* url;
        int result;
        const char16_t* host;
        uint16_t port;
    } cases[] = {
        {"http://proxy.test:3128/x", 0, u"proxy.test", 3128},
        {"http://h/", 0, u"h", 0},
        {"http://user@/", 33, nullptr, 0},
    };
    for (const auto& c : cases) {
        ScriptedPsProvider provider;
        provider.Answer(TwoProxies());
        Collected got;
        const HostConsumer consumer{CollectProxy, &got};
        EXPECT_EQ(OXAPsProxyResolveCallback(&provider, c.url, 0, &consumer), c.result) << c.url;
        // A null host marks the row in which the provider must not be reached.
        if (c.host == nullptr) {
            EXPECT_EQ(provider.calls, 0u) << c.url;
            continue;
        }
        EXPECT_EQ(provider.host, c.host) << c.url;
        EXPECT_EQ(provider.port, c.port) << c.url;
        EXPECT_EQ(provider.type_mask, 1u);
        EXPECT_EQ(got.proxies.size(), 2u);
        EXPECT_TRUE(AllUnits(provider.freed_passwords(), u'z', 2)) << c.url;
    }
    ScriptedPsProvider provider;
    // The consumer has no user data, which CollectProxy would need; that is fine here because each
    // of these calls is refused before any proxy is delivered.
    const HostConsumer consumer{CollectProxy, nullptr};
    EXPECT_EQ(OXAPsProxyResolveCallback(nullptr, "http://h/", 0, &consumer), 1);
    EXPECT_EQ(OXAPsProxyResolveCallback(&provider, nullptr, 0, &consumer), 1);
    EXPECT_EQ(OXAPsProxyResolveCallback(&provider, "http://h/", 0, nullptr), 1);
}

TEST_F(HostCallbacksTest, CloudRequestFillsTheEngineBufferWithTheAnswer) {
    vextest::ScriptedDwcFacade facade;
    facade.Answer({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    locator_.Provide(IDwcClientFacade::iid, &facade);
    EngineAllocator engine;
    // Starts with no buffer, so the first reallocation acts as an allocation. The buffer then
    // belongs to the caller.
    CloudResponse response{nullptr, 0};
    const char request[] = {static_cast<char>(0xAA), static_cast<char>(0xBB)};
    EXPECT_EQ(OXACloudTransportCallback(&locator_ref_, &engine.record, 7000, request, 2, &response), 0);
    ASSERT_EQ(response.length, 10u);
    EXPECT_EQ(static_cast<uint8_t>(response.data[9]), 10);
    ASSERT_EQ(facade.calls().size(), 1u);
    EXPECT_EQ(facade.calls()[0].service, "vex");
    EXPECT_EQ(facade.calls()[0].timeout, 7000);
    EXPECT_EQ(facade.calls()[0].request, (std::vector<uint8_t>{0xAA, 0xBB}));

    // A reallocation that fails keeps the old buffer in the record.
    engine.fail = true;
    void* old = response.data;
    EXPECT_EQ(OXACloudTransportCallback(&locator_ref_, &engine.record, 7000, request, 2, &response), 3);
    EXPECT_EQ(response.data, old);
    EXPECT_EQ(response.length, 10u);
    // The buffer came from realloc through the engine's allocator, so plain free matches it.
    free(response.data);
    EXPECT_EQ(facade.references(), 0);
}

TEST_F(HostCallbacksTest, CloudRequestErrorIsOneLineAndAnEmptyAnswerWithoutAZeroSizedBlock) {
    vextest::ScriptedDwcFacade facade;
    facade.Fail(static_cast<oxa::result_t>(0x80000221));
    locator_.Provide(IDwcClientFacade::iid, &facade);
    EngineAllocator engine;
    // Starts with a buffer of four bytes, to show that an empty answer frees the old buffer
    // through the engine and doesn't reallocate it to size 0, whose result differs between C
    // libraries.
    CloudResponse response{static_cast<char*>(malloc(4)), 4};
    // A failed request is still 0 for the engine: the error shows in the trace line and the empty
    // answer.
    EXPECT_EQ(OXACloudTransportCallback(&locator_ref_, &engine.record, 5000, "x", 1, &response), 0);
    EXPECT_EQ(Lines(), std::vector<std::string>{"OXACloudTransportCallback: IDwcClientFacade::"
                                                "MakeSyncRequestDefaultParamsRemote returned error. Code: 80000221, "
                                                "Timeout: 5000"});
    EXPECT_EQ(response.data, nullptr);
    EXPECT_EQ(response.length, 0u);
    EXPECT_EQ(engine.reallocs, 0u);
    EXPECT_EQ(engine.frees, 1u);

    TestServiceLocator empty;
    oxa::IServiceLocator* empty_ref = &empty;
    // Here the locator works but has no facade to give, which is reported like a null context.
    EXPECT_EQ(OXACloudTransportCallback(&empty_ref, &engine.record, 5000, "x", 1, &response), 1);
    EXPECT_EQ(OXACloudTransportCallback(nullptr, &engine.record, 5000, "x", 1, &response), 1);
}

TEST_F(HostCallbacksTest, StatisticsAreSentUnlessTheServiceSaysNo) {
    ScriptedStatisticsService service;
    locator_.Provide(IDwcStatisticsService::iid, &service);
    // A disabled service is not an error: the call succeeds and the data is dropped.
    service.disabled = true;
    EXPECT_EQ(OXACloudTransportNotifyCallback(&locator_ref_, "ab", 2), 0);
    EXPECT_TRUE(service.sent.empty());
    service.disabled = false;
    EXPECT_EQ(OXACloudTransportNotifyCallback(&locator_ref_, "ab", 2), 0);
    EXPECT_EQ(service.sent, (std::vector<std::vector<uint8_t>>{{'a', 'b'}}));
    service.code = static_cast<oxa::result_t>(0x80000046);
    // Unlike a cloud request, a failed send is reported to the caller, as 33, besides being
    // traced.
    EXPECT_EQ(OXACloudTransportNotifyCallback(&locator_ref_, "ab", 2), 33);
    EXPECT_EQ(Lines(), std::vector<std::string>{"Failed dwc statistics send, error code: 80000046"});

    TestServiceLocator empty;
    oxa::IServiceLocator* empty_ref = &empty;
    EXPECT_EQ(OXACloudTransportNotifyCallback(&empty_ref, "ab", 2), 1);
    EXPECT_EQ(OXACloudTransportNotifyCallback(nullptr, "ab", 2), 1);
    EXPECT_EQ(service.references(), 0);
}

}  // namespace
