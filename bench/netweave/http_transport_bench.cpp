// The HTTP transport against the loopback origin: requests per second and p50/p99 latency for 1,
// 10 and 100 concurrent small GETs over HTTP and HTTPS, with connection reuse on and off, beside
// raw libcurl multi on the same origin; and the CPU an idle factory takes over 10 s.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_thread_pools.h"
#include "http_client/http_request.h"
#include "http_client/processor_facade.h"
#include "testing/local_server.h"
#include "testing/oxa/host_object.h"
#include "testing/oxa/plain_host.h"
#include "testing/tls/tls_certificates.h"

namespace {

using namespace netweave;
using Clock = std::chrono::steady_clock;

// Both origins for the whole run: starting Python per benchmark would dominate nothing but the
// wall time.
struct Origins {
    Origins()
        : http({"python3", VEX_TEST_ORIGIN, "--port", "{port}"}),
          https({"python3", VEX_TEST_ORIGIN, "--port", "{port}", "--cert", Certs().Pem("server").string(), "--key",
                 Certs().Key("server").string()}) {
        // libcurl takes proxies from these variables, and with one set the loopback requests could
        // go to a proxy instead of the origin. Upper-case HTTP_PROXY is not in the list because
        // libcurl does not read it. Both request benchmarks call Loopback() before they create a
        // handle or a processor, so the variables are gone by then.
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"}) unsetenv(name);
    }
    static const vextest::tls::Certificates& Certs() { return vextest::tls::Certificates::Get(); }
    // Each origin has a port of its own, so the scheme and the port must be chosen by the same
    // flag.
    std::string Url(bool secure) const {
        return std::string(secure ? "https" : "http") + "://127.0.0.1:" +
               std::to_string((secure ? https : http).port()) + "/status/200";
    }
    static std::string CaFile() { return Certs().Pem("ca").string(); }

    vextest::LocalServer http;
    vextest::LocalServer https;
};

// The servers start on the first call and then serve each later benchmark run, until static
// objects are destroyed at exit.
Origins& Loopback() {
    static Origins origins;
    return origins;
}

vextest::oxa::PlainHost& TheHost() {
    // Nothing deletes the host, so it stays valid while static objects are destroyed at exit. The
    // thread pool factory is provided before the pointer is first handed out, so no caller sees a
    // host without it.
    static vextest::oxa::PlainHost* host = [] {
        auto* made = new vextest::oxa::PlainHost;
        made->Provide(host::IThreadPoolFactory::iid, qv_service::HostThreadPoolFactory());
        return made;
    }();
    return *host;
}

// Sorts the caller's vector in place and takes the sample at the rounded-down rank. With 100
// samples, p50 is index 49 (0.50 * 99 = 49.5) and p99 is index 98 (98.01). With no samples both
// are 0.
void Report(benchmark::State& state, std::vector<double>& latencies) {
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double share) { return latencies.empty() ? 0.0 : latencies[static_cast<size_t>(share * (latencies.size() - 1))]; };
    // The library divides the count by the elapsed time, which is wall time here because Shapes
    // asks for real time.
    state.counters["req/s"] = benchmark::Counter(static_cast<double>(latencies.size()), benchmark::Counter::kIsRate);
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
}

// Stamps the moment the request's caller is told.
class StampingListener : public vextest::oxa::HostObject<IHttpRequestListener> {
public:
    void OnSuccess(const HttpRequestInfo&, const HttpResponseParams& response, oxa::IIO*) override {
        // The time is taken first, so nothing else done in the callback adds to the latency.
        done = Clock::now();
        // A reply with another status is a completed transfer, yet BM_TransportGets must count it
        // as failed.
        ok = response.StatusCode == 200;
    }
    void OnFailure(const HttpRequestInfo&, oxa::result_t) override { done = Clock::now(); }
    Clock::time_point started, done;
    bool ok = false;
};

// args: HTTPS, concurrent requests, connection reuse.
void BM_TransportGets(benchmark::State& state) {
    const bool secure = state.range(0) != 0;
    const auto concurrency = static_cast<size_t>(state.range(1));
    const std::string url = Loopback().Url(secure);
    const std::string caFile = Origins::CaFile();
    // The processor and the callback pool are made once per run and serve all its iterations, so a
    // connection kept after one iteration can be there for the next.
    auto facade = oxa::RefPtr<IHttpRequestProcessor>::Adopt(NewProcessorFacade(&TheHost()));
    auto pool = oxa::RefPtr<ICallbackPool>::Adopt(NewCallbackPool(&TheHost()));
    HttpRequestSetup setup;
    // Each byte is widened to one UTF-16 unit, which is right for ASCII only. The URL is ASCII;
    // the path of the CA file below has to be so too.
    setup.url = oxa::u16string_t(std::u16string(url.begin(), url.end()).c_str());
    if (secure) setup.params.SslCerificatesFile = oxa::u16string_t(std::u16string(caFile.begin(), caFile.end()).c_str());
    setup.processor = facade.get();
    setup.callbackPool = pool.get();
    setup.keepConnections = state.range(2) != 0;
    std::vector<double> latencies;
    // Sized once and never grown, because requests are given the addresses of its elements.
    std::vector<StampingListener> listeners(concurrency);
    std::vector<oxa::RefPtr<HttpRequest>> requests(concurrency);
    size_t failed = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < concurrency; ++i) {
            // One setup serves all the requests; the listener is the only field that changes
            // between them.
            setup.listener = &listeners[i];
            requests[i] = oxa::RefPtr<HttpRequest>::Adopt(NewHttpRequest(&TheHost(), setup));
            // Stamped after the request is made, so the latency leaves out the construction, while
            // the iteration time includes it.
            listeners[i].started = Clock::now();
            requests[i]->Start();
        }
        // Waiting in index order does not distort the latencies, since each listener stamped its
        // own end: if request 0 finishes last, the others keep their earlier times. The listener
        // is read after Wait and Cancel have returned.
        for (size_t i = 0; i < concurrency; ++i) {
            requests[i]->Wait();
            requests[i]->Cancel();
            requests[i].Reset();
            failed += !listeners[i].ok;
            latencies.push_back(std::chrono::duration<double, std::micro>(listeners[i].done - listeners[i].started).count());
        }
    }
    // One failed request marks the whole run as an error, so its figures cannot pass for a good
    // result.
    if (failed) state.SkipWithError("a request failed");
    Report(state, latencies);
}

// The same transfers on a bare multi handle driven by this thread.
void BM_RawCurlMultiGets(benchmark::State& state) {
    const bool secure = state.range(0) != 0;
    const auto concurrency = static_cast<size_t>(state.range(1));
    const bool reuse = state.range(2) != 0;
    const std::string url = Loopback().Url(secure);
    const std::string caFile = Origins::CaFile();
    CURLM* multi = curl_multi_init();
    std::vector<CURL*> easies(concurrency);
    std::vector<Clock::time_point> started(concurrency);
    // The plus turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
    // needs. Returning the full size tells libcurl that all the data was taken; a smaller number
    // would fail the transfer with a write error.
    const auto drop = +[](char*, size_t size, size_t count, void*) { return size * count; };
    for (size_t i = 0; i < concurrency; ++i) {
        easies[i] = curl_easy_init();
        curl_easy_setopt(easies[i], CURLOPT_URL, url.c_str());
        curl_easy_setopt(easies[i], CURLOPT_WRITEFUNCTION, drop);
        // Carries the slot number through libcurl, so that a finished handle can be matched with
        // its start time.
        curl_easy_setopt(easies[i], CURLOPT_PRIVATE, reinterpret_cast<void*>(i));
        // With HTTP/1.1 the concurrent transfers cannot be multiplexed on one connection, so 100
        // at once need 100 connections.
        curl_easy_setopt(easies[i], CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        if (secure) curl_easy_setopt(easies[i], CURLOPT_CAINFO, caFile.c_str());
        // Closes the connection after the transfer, so the next iteration has to connect again,
        // and over HTTPS to repeat the handshake.
        if (!reuse) curl_easy_setopt(easies[i], CURLOPT_FORBID_REUSE, 1L);
    }
    std::vector<double> latencies;
    size_t failed = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < concurrency; ++i) {
            // Adding a handle does not move any data by itself, so the latency also holds the time
            // spent adding the handles that follow.
            started[i] = Clock::now();
            curl_multi_add_handle(multi, easies[i]);
        }
        size_t left = concurrency;
        // Each turn moves the transfers on, collects those that finished and then sleeps until a
        // socket is ready. The loop ends by the count of collected results, so none is left in the
        // queue for the next iteration.
        while (left > 0) {
            int running = 0;
            curl_multi_perform(multi, &running);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg != CURLMSG_DONE) continue;
                void* index = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &index);
                const auto i = reinterpret_cast<size_t>(index);
                // The end is the moment this loop reads the message, so time spent on other
                // transfers in the same turn is included.
                latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started[i]).count());
                failed += message->data.result != CURLE_OK;
                // The message may not be used once its handle is removed, so the result is read
                // before this. The removal is also what lets the next iteration add the handle
                // again.
                curl_multi_remove_handle(multi, message->easy_handle);
                --left;
            }
            // Skipped after the last transfer, so an iteration does not end with a wait of up to
            // 100 ms.
            if (left > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
    }
    for (CURL* easy : easies) curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    if (failed) state.SkipWithError("a transfer failed");
    Report(state, latencies);
}

// Gives 2 * 3 * 2 = 12 runs per benchmark. The order of the values must match the range(0),
// range(1) and range(2) that the benchmarks read.
void Shapes(benchmark::internal::Benchmark* bench) {
    bench->ArgNames({"https", "concurrent", "reuse"});
    for (int secure : {0, 1}) {
        for (int concurrency : {1, 10, 100}) {
            for (int reuse : {1, 0}) bench->Args({secure, concurrency, reuse});
        }
    }
    // Much of the time passes in waiting or on other threads, which the CPU time of the measuring
    // thread would not show.
    bench->UseRealTime()->MinTime(1.0);
}

BENCHMARK(BM_TransportGets)->Apply(Shapes);
BENCHMARK(BM_RawCurlMultiGets)->Apply(Shapes);

// Counts the CPU time of all threads of the process, so work on the processor's own thread is seen
// from here. 1 s and 500,000,000 ns give 1500 ms.
double ProcessCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The processor thread waits in curl_multi_poll; it should wake only for its own time-outs.
void BM_IdleFactoryCpu(benchmark::State& state) {
    for (auto _ : state) {
        auto facade = oxa::RefPtr<IHttpRequestProcessor>::Adopt(NewProcessorFacade(&TheHost()));
        // Read after the facade is made, so the work this thread does to create it is left out.
        // The second reading comes before the facade is released at the end of the body.
        const double before = ProcessCpuMs();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        state.counters["cpu_ms_per_10s"] = ProcessCpuMs() - before;
    }
}
// One iteration is fixed because each sleeps for 10 s, and the counter is assigned, not added up.
BENCHMARK(BM_IdleFactoryCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
