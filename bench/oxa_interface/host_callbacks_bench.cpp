// What the host callbacks add around the host's services: 50 DNS requests of one message, one at
// a time and as a batch, against resolvers that answer at once; and one cloud request, its locator
// look-up included, against a facade that answers at once.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "HostCallbacks.h"
#include "testing/cloud/dwc_facades.h"
#include "testing/oxa/host_object.h"
#include "testing/oxa/plain_host.h"

namespace {

// Measures what the DNS and cloud callbacks add around the host's services, by giving them
// services that answer at once. The DNS benchmarks send the same 50 names through the per-request
// callback and the batch callback, each with its own kind of resolver. The cloud benchmark
// registers a scripted facade with a host and passes that host as the locator, so finding the
// facade is part of each request.
constexpr uint32_t kRequestsPerMessage = 50;

// Sets one address byte and reports success, so nearly all the measured time belongs to the
// callback.
class ImmediateResolver : public vextest::oxa::HostObject<IHostDnsResolver> {
public:
    int32_t Resolve(HostDnsRequest* requests, uint32_t count, uint32_t) override {
        for (uint32_t i = 0; i < count; ++i)
            requests[i].address[0] = 10;
        return 0;
    }
};

// Answers the whole batch in one call, setting just the address family of each request.
class ImmediateBatchResolver : public vextest::oxa::HostObject<IHostDnsBatchResolver> {
public:
    int32_t Resolve(HostDnsRequestEx* requests, uint32_t count, uint32_t) override {
        for (uint32_t i = 0; i < count; ++i)
            requests[i].family = kHostDnsIPv4;
        return 0;
    }
};

std::vector<VEXDnsRequest> Message() {
    std::vector<VEXDnsRequest> requests(kRequestsPerMessage);
    for (uint32_t i = 0; i < kRequestsPerMessage; ++i) {
        // Clears the whole record, so that the fields beside the name start from zero rather than
        // from leftover bytes.
        memset(&requests[i], 0, sizeof requests[i]);
        // Gives 50 distinct names, from 0.2.0.192.zen.test to 49.2.0.192.zen.test; snprintf keeps
        // them within the field.
        snprintf(requests[i].name, sizeof requests[i].name, "%u.2.0.192.zen.test", i);
    }
    return requests;
}

void BM_DnsPerRequest50(benchmark::State& state) {
    ImmediateResolver resolver;
    // Built once and reused, so later passes hand in requests that already carry the earlier
    // answers.
    std::vector<VEXDnsRequest> requests = Message();
    for (auto _ : state)
        benchmark::DoNotOptimize(OXADnsResolveCallback(&resolver, requests.data(), kRequestsPerMessage, 1000));
}
BENCHMARK(BM_DnsPerRequest50);

void BM_DnsBatch50(benchmark::State& state) {
    vextest::oxa::PlainHost host;
    ImmediateBatchResolver resolver;
    // The callback takes a single context pointer, so the allocator and the resolver travel
    // together in this structure; it must outlive the loop.
    DnsBatchContext context{host.allocator(), &resolver};
    std::vector<VEXDnsRequest> requests = Message();
    for (auto _ : state)
        benchmark::DoNotOptimize(OXADnsResolveBatchCallback(&context, requests.data(), kRequestsPerMessage, 1000));
}
BENCHMARK(BM_DnsBatch50);

void BM_CloudRequest(benchmark::State& state) {
    vextest::ScriptedDwcFacade facade;
    facade.set_recording(false);
    facade.Answer(std::vector<uint8_t>(64, 0x5a));
    vextest::oxa::PlainHost host;
    host.Provide(IDwcClientFacade::iid, &facade);
    // The callback receives the address of an interface pointer, so the conversion to
    // IServiceLocator has to happen here, while the compiler still knows the host's type.
    oxa::IServiceLocator* locator = &host;
    VEXAllocator engine{[](void*, size_t n) { return malloc(n); },
                        [](void*, void* p, size_t n) { return realloc(p, n); }, [](void*, void* p) { free(p); },
                        nullptr};
    const std::vector<char> request(200, 0x11);
    CloudResponse response{nullptr, 0};
    for (auto _ : state)
        benchmark::DoNotOptimize(
            OXACloudTransportCallback(&locator, &engine, 3000, request.data(), request.size(), &response));
    // Plain free matches the malloc and realloc of the allocator given to the callback, and
    // accepts null if no response was stored.
    free(response.data);
}
BENCHMARK(BM_CloudRequest)->Unit(benchmark::kMicrosecond);

}  // namespace
