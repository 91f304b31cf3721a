#include <string>

#include <benchmark/benchmark.h>

#include "DIdavo/vex_log.h"

namespace {

// The price every debug line in a hot path pays when debug logging is off.
void BM_LogFilteredDebug(benchmark::State& state) {
    vex_set_log_level(VEX_LOG_WARNING);
    int n = 0;
    for (auto _ : state) {
        vex_log_debug("%hs: %d of %d", "section", n, 200);
        benchmark::DoNotOptimize(++n);
    }
}
BENCHMARK(BM_LogFilteredDebug)->ThreadRange(1, 8);

void NullSink(int, const char* text, int length) { benchmark::DoNotOptimize(text[length - 1]); }

// Formatting and delivering a 100-byte line into a sink that does nothing with it.
void BM_LogDelivered100Bytes(benchmark::State& state) {
    vex_set_log_level(VEX_LOG_FLOOD);
    VEXLogCallback previous = vex_get_log_callback();
    vex_set_log_callback(NullSink);
    std::string text(90, 'x');
    for (auto _ : state) vex_log_error("%hs %5d", text.c_str(), 42);
    vex_set_log_callback(previous);
    vex_set_log_level(VEX_LOG_WARNING);
}
BENCHMARK(BM_LogDelivered100Bytes);

}  // namespace
