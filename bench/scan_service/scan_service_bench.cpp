// The scan service's own cost per queue file: reading it, finding the message, the envelope and
// the result text, on 1 and 8 scan threads, with an SDK that answers at once.

#include <benchmark/benchmark.h>

#include <latch>

#include "scan_service_support.h"

namespace {

namespace fake = vextest::fakesdk;

// Writes the envelope lines, an empty line, the message header and filler. The final resize cuts
// to the exact size, even in mid-line, so the size must be larger than the envelope; the smallest
// used here is 1024.
std::string QueueFile(std::size_t size) {
    std::string text = "S SMTP [192.0.2.7]\nA mx1\nP <alice@example.com>\nR <bob@example.com>\n\nSubject: bench\n\n";
    text.reserve(size);
    while (text.size() < size) {
        text += "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor.\n";
    }
    text.resize(size);
    return text;
}

void BM_ScanFile(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto threads = state.range(1);
    scantest::ServiceHarness h({{"as.threads_count", std::to_string(threads)}});
    h.service->init([](brthelper::Logger::LogLevel, std::string_view) {});
    fake::SetRecording(false);
    const auto file = h.queueFile("queue", QueueFile(size));
    // Enough files in flight to keep every scan thread busy.
    const int batch = static_cast<int>(std::max<int64_t>(threads * 4, 4));
    for (auto _ : state) {
        // The callbacks hold the latch by reference, so the wait must end before it goes out of
        // scope. With 8 threads a batch is 32 scans, with 1 it is 4.
        std::latch done(batch);
        for (int i = 0; i < batch; ++i) {
            h.service->scanFile(file, [&](const ScanResult&) { done.count_down(); });
        }
        done.wait();
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * static_cast<int64_t>(size));
}
// The work happens on the service's threads, so the benchmark thread's CPU time would miss it;
// wall time is used.
BENCHMARK(BM_ScanFile)
    ->ArgNames({"bytes", "threads"})
    ->Args({10 << 10, 1})
    ->Args({10 << 10, 8})
    ->Args({1 << 20, 1})
    ->Args({1 << 20, 8})
    ->Args({20 << 20, 1})
    ->Args({20 << 20, 8})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_StatusDocument(benchmark::State& state) {
    constexpr int kThreads = 16;
    scantest::ServiceHarness h({{"as.threads_count", std::to_string(kThreads)}});
    h.service->init([](brthelper::Logger::LogLevel, std::string_view) {});
    fake::SetRecording(false);
    // Has to be set before the first scanFile, or early scans could finish and the expected 16
    // would never be held at once.
    fake::HoldScans(true);
    const auto file = h.queueFile("queue", QueueFile(1024));
    std::latch done(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        h.service->scanFile(file, [&](const ScanResult&) { done.count_down(); });
    }
    // A held scan occupies its thread, so the number of files equals the number of threads. After
    // an error the timed loop is skipped, but the release and the wait below still run.
    if (!fake::WaitForHeldScans(kThreads, std::chrono::seconds(10))) {
        state.SkipWithError("scans were not held");
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(h.service->buildStatusJson(1700000000));
    }
    // The wait would never end if the scans were still held, and without it the latch could be
    // gone before the last callback.
    fake::ReleaseScans();
    done.wait();
}
BENCHMARK(BM_StatusDocument)->Unit(benchmark::kMicrosecond);

}  // namespace
