// The SDK helpers on a scan's road: the latch hand-over between a part and the waiting scan, the
// MD5 of a message, and the scan-result dump with its level admitted or refused.
#include <benchmark/benchmark.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>

#include "oem/helpers/qv_sdk/sync_event.h"
#include "oem/helpers/qv_sdk/to_string.h"

namespace {

void BM_ResultLatchHandOver(benchmark::State& state) {
    std::atomic<qv_sdk::ResultLatch*> pending{nullptr};
    std::atomic<bool> stop{false};
    std::thread part([&] {
        while (!stop.load(std::memory_order_acquire)) {
            // The exchange takes the pointer and clears it in one step, so a latch is completed
            // once. Its acquire side pairs with the release store below, which makes the
            // constructed latch visible to this thread.
            if (qv_sdk::ResultLatch* latch = pending.exchange(nullptr, std::memory_order_acq_rel)) latch->Complete(0);
        }
    });
    for (auto _ : state) {
        // The latch lives for one iteration on this stack, so Complete must not touch it once Wait
        // is able to return.
        qv_sdk::ResultLatch latch(1);
        pending.store(&latch, std::memory_order_release);
        benchmark::DoNotOptimize(latch.Wait());
    }
    // The last Wait has returned by now, so no latch is still pending. The thread uses pending and
    // stop by reference and has to be joined before they go out of scope.
    stop.store(true, std::memory_order_release);
    part.join();
}
BENCHMARK(BM_ResultLatchHandOver)->UseRealTime();

void BM_ComputeMd5Hex100KB(benchmark::State& state) {
    // 102,400 bytes from a fixed seed, made outside the timed loop.
    std::string message(100 * 1024, '\0');
    std::mt19937 random(1);
    for (char& c : message) c = static_cast<char>(random());
    for (auto _ : state) benchmark::DoNotOptimize(qv_sdk::ComputeMd5Hex(message));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_ComputeMd5Hex100KB);

// A tracer that keeps nothing: the cost is the dump's own.
class NullTracer : public oxa::ITracer {
public:
    explicit NullTracer(int32_t threshold) : threshold_(threshold) {}
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    oxa::result_t QueryInterface(oxa::iid_t, void**) override { return oxa::result::InterfaceNotSupported; }
    oxa::result_t OpenRecord(int32_t level, char** buffer, size_t size) override {
        // A record is refused if its level is above the threshold or it asks for more than 4,096
        // bytes. The one buffer serves every record, so a record has to be finished before the
        // next is opened.
        if (level > threshold_ || size > sizeof buffer_) return oxa::result::False;
        *buffer = buffer_;
        return 0;
    }
    void CommitRecord(char*, size_t length) override { benchmark::DoNotOptimize(length); }

private:
    int32_t threshold_;
    char buffer_[4096];
};

void BM_DumpScanResult(benchmark::State& state) {
    NullTracer tracer(static_cast<int32_t>(state.range(0)));
    vexsdk::CheckResult result;
    result.message_md5 = "900150983cd24fb0d6963f7d28e17f72";
    result.status = 2;
    result.rating = 100;
    result.method = "heuristic";
    result.service_headers = {"X-VEX-Status: spam", "X-VEX-Method: heuristic", "X-VEX-Rate: 100"};
    for (auto _ : state) qv_sdk::DumpScanResult(7, &tracer, result);
}
// The argument is the tracer's threshold: a record at level 600, for example, gets the buffer
// under 700 and is refused under 500.
BENCHMARK(BM_DumpScanResult)->Arg(700)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace
