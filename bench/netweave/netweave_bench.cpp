// Name resolution figures: the punycode coder per label, cache hits from 1 and 16 threads,
// 100 askers of one name behind one inner query, and insertions into a table of 100,000 entries.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache_table.h"
#include "dns_cache.h"
#include "hostlookup/IResolverTimeout.h"
#include "idna.h"
#include "punycode.h"
#include "resolver_factories.h"
#include "testing/oxa/plain_host.h"

namespace {

using namespace netweave;
using Clock = std::chrono::steady_clock;

// Two ASCII letters, which punycode copies as they are, among eight other code points, one of them
// above U+FFFF. The eight are coded as deltas in rising order of value, not in the order they
// stand here.
const std::vector<punycode_uint> kLabel = {0x5FC5, 0x8981, 0x306A, 0x3044, 0x30A2, 0x30C9, 'a', 'b', 0xFC, 0x1F600};

void BM_PunycodeEncode(benchmark::State& state) {
    char out[256];
    for (auto _ : state) {
        // Holds the capacity on entry and the written length on return, so it is set again for
        // each call. Without that, the second call would be offered only as much room as the first
        // one used.
        punycode_uint length = sizeof out;
        punycode_encode(static_cast<punycode_uint>(kLabel.size()), kLabel.data(), nullptr, &length, out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_PunycodeEncode);

void BM_PunycodeDecode(benchmark::State& state) {
    char code[256];
    punycode_uint code_length = sizeof code;
    // Encoded once before the loop; code_length then holds the real length of the code, which the
    // decoder takes as its input size.
    punycode_encode(static_cast<punycode_uint>(kLabel.size()), kLabel.data(), nullptr, &code_length, code);
    punycode_uint out[1024];
    for (auto _ : state) {
        punycode_uint length = 1024;
        punycode_decode(code_length, code, &length, out, nullptr);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_PunycodeDecode);

// Answers at once, or holds its callers until opened; counts the calls.
class GatedResolver : public hostlookup::IForwardResolver, public hostlookup::IResolverTimeout {
public:
    // The resolver is a plain member of CacheHost and lives as long as that does, so references
    // are not counted and Release never deletes it.
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    oxa::result_t QueryInterface(oxa::iid_t id, void** out) override {
        *out = nullptr;
        // The two interfaces are separate bases with different addresses in the object, so each
        // identifier needs its own cast. Identifier 0 gets the forward resolver; an unknown one
        // leaves null and returns an error.
        if (id == hostlookup::IResolverTimeout::iid) *out = static_cast<hostlookup::IResolverTimeout*>(this);
        if (id == 0 || id == hostlookup::IForwardResolver::iid) *out = static_cast<hostlookup::IForwardResolver*>(this);
        return *out ? 0 : oxa::result::InterfaceNotSupported;
    }
    oxa::result_t Resolve(const oxa::u16string_t&, const uint32_t*, hostlookup::AddressList* out) override {
        std::unique_lock<std::mutex> lock(mutex_);
        // Counted before the wait, so a caller held at the gate is already in the number.
        ++calls;
        // Waiting gives up the mutex, so Open can get in and further callers can arrive and be
        // counted. With the gate open the condition holds at once and nobody sleeps.
        opened_.wait(lock, [this] { return open_; });
        out->push_back(oxa::string_t("192.0.2.1"));
        return 0;
    }
    oxa::result_t SetTimeout(const uint32_t*) override { return 0; }
    oxa::result_t GetTimeout(uint32_t* timeout) override {
        *timeout = 0;
        return 0;
    }
    void Close() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        // Wakes all callers held at the gate, not just one, since the gate stays open for each of
        // them.
        opened_.notify_all();
    }
    std::atomic<int> calls{0};

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = true;
};

// Members are destroyed in reverse order: the resolver and the cache go first, then the inner
// resolver and the host they were made with. Keep host and inner declared ahead of cache and
// resolver.
struct CacheHost {
    CacheHost() {
        oxa::IObject* object = nullptr;
        dns::CreateDnsCache(&host, &object);
        cache = oxa::RefPtr<oxa::IObject>::Adopt(object);
        // These casts are not checked at run time; they hold only while the object created above
        // really is a DnsCache. The raw pointer stays good as long as the cache member keeps its
        // reference.
        impl = static_cast<dns::DnsCache*>(static_cast<hostlookup::IDnsCache*>(object));
        impl->CreateForwardResolver(&inner, resolver.Out());
    }
    vextest::oxa::PlainHost host;
    GatedResolver inner;
    oxa::RefPtr<oxa::IObject> cache;
    dns::DnsCache* impl = nullptr;
    oxa::RefPtr<hostlookup::IForwardResolver> resolver;
};

// One cache for all the threads of BM_CacheHit, so the 16-thread run shows what sharing it costs.
CacheHost& SharedCache() {
    static CacheHost host;
    return host;
}

void BM_CacheHit(benchmark::State& state) {
    CacheHost& host = SharedCache();
    // Each thread has a name of its own: thread 0 asks for host-a.test and thread 15 for
    // host-p.test. They share the cache but not the entry.
    std::u16string text = u"host-" + std::u16string(1, static_cast<char16_t>(u'a' + state.thread_index())) + u".test";
    const oxa::u16string_t name(text.c_str());
    hostlookup::AddressList list;
    // Asks once before timing, so that the loop finds the name already resolved. The gate is open
    // by default, so the inner resolver answers at once.
    host.resolver->Resolve(name, nullptr, &list);
    for (auto _ : state) {
        host.resolver->Resolve(name, nullptr, &list);
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_CacheHit)->Threads(1)->Threads(16)->UseRealTime();

// One asker queries, 99 wait; the figure is the time from the recorded outcome to the last return.
void BM_HundredAskersOfOneName(benchmark::State& state) {
    double inner_calls = 0;
    double wake_us = 0;
    for (auto _ : state) {
        // A new cache per iteration, since a kept answer for the name would leave nobody waiting.
        CacheHost host;
        // Must come before the threads start: with an open gate the first query could finish
        // before the other askers arrive.
        host.inner.Close();
        std::atomic<int> waiting{0};
        // Set before any asker runs, so no wait is missed by the count.
        host.impl->SetBeforeWaitHookForTesting([&] { ++waiting; });
        std::vector<std::thread> askers;
        // Sized in advance so that each thread writes its own element without a lock; the elements
        // are read after the joins.
        std::vector<Clock::time_point> returned(100);
        for (int i = 0; i < 100; ++i) {
            askers.emplace_back([&, i] {
                hostlookup::AddressList list;
                host.resolver->Resolve(oxa::u16string_t(u"one.test"), nullptr, &list);
                returned[i] = Clock::now();
            });
        }
        while (waiting.load() < 99) std::this_thread::yield();
        // Reached once 99 askers have come to the hook while the remaining one is held in the
        // inner query. The hook runs before the wait, so some may not be asleep yet.
        const auto recorded = Clock::now();
        host.inner.Open();
        for (auto& asker : askers) asker.join();
        // Starts from the recorded time, so the difference below cannot be negative.
        Clock::time_point last = recorded;
        for (const auto& at : returned) last = std::max(last, at);
        // Overwritten in each iteration, so the counters show the last of the five. A value of 1
        // means that all 100 askers were served by one query.
        inner_calls = host.inner.calls.load();
        wake_us = std::chrono::duration<double, std::micro>(last - recorded).count();
    }
    state.counters["inner_calls"] = inner_calls;
    state.counters["us_to_last_waiter"] = wake_us;
}
BENCHMARK(BM_HundredAskersOfOneName)->Iterations(5)->UseRealTime();

void BM_TableInsertion(benchmark::State& state) {
    dns::ForwardTable table;
    const hostlookup::CacheRequest request{};
    hostlookup::AddressList out;
    hostlookup::AddressList answer;
    answer.push_back(oxa::string_t("192.0.2.1"));
    std::vector<oxa::u16string_t> names;
    // The names are built ahead so that making strings is not timed: 100,000 fill the table and
    // 10,000 are left for the loop.
    for (int i = 0; i < 110000; ++i) {
        const std::string text = "n" + std::to_string(i) + ".test";
        names.emplace_back(std::u16string(text.begin(), text.end()).c_str());
    }
    for (int i = 0; i < 100000; ++i) {
        // The lookup leaves a temporary entry for the unknown name, and RecordSuccess then stores
        // the answer under the same name and request.
        table.FindEntryOrInsertTemporary(names[i], request, 0, &out);
        table.RecordSuccess(names[i], request, answer, 0);
    }
    size_t next = 100000;
    // Each step takes a name the table has not seen, so it inserts and never hits.
    for (auto _ : state) table.FindEntryOrInsertTemporary(names[next++], request, 0, &out);
}
// Must not exceed the 10,000 spare names, or the loop would read past the end of the vector.
BENCHMARK(BM_TableInsertion)->Iterations(10000);

}  // namespace
