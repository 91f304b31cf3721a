/*
 * Times two threads passing control back and forth through a pair of events, one for each
 * direction.
 */
#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>

#include "DIdavo/VEXAllocator.h"
#include "sys_api/sync.h"

namespace {

// One Set -> Wait hand-over to another thread and one back, per iteration.
void BM_EventHandOver(benchmark::State& state) {
    lantrel::sys_api::EventImpl ping(vex_default_allocator());
    lantrel::sys_api::EventImpl pong(vex_default_allocator());
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        for (;;) {
            int result = ping.Wait(1000);
            // Either a result of 3 or the stop flag ends the thread. The flag is set before
            // Interrupt, so a Wait that ends another way still finds it.
            if (result == 3 || stop.load())
                break;
            if (result == 0)
                pong.Set();
        }
    });
    for (auto _ : state) {
        ping.Set();
        pong.Wait(1000);
    }
    stop.store(true);
    ping.Interrupt();
    partner.join();
    state.SetItemsProcessed(2 * state.iterations());
    state.SetLabel("two hand-overs per iteration");
}
BENCHMARK(BM_EventHandOver)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
