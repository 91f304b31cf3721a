// FILE requests per second through BRTHelper::run over pipes, with a filter that answers at once
// from its replying threads; at info level (one reply line a request) and at trace level (two
// log lines more).
#include <benchmark/benchmark.h>

#include <ext/stdio_filebuf.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <istream>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "brthelper/BRTFilter.h"

namespace {

using brthelper::BRTFilter;

// Requests in one iteration. Both the item rate and lines_per_request divide by it, so changing it
// keeps the figures comparable per request.
constexpr int kRequests = 20000;

// Does no work on the named file, so the time measured is that of reading requests, passing
// callbacks between threads and writing replies. finish() must be called before destruction:
// destroying a std::thread that is still joinable ends the program.
class InstantFilter : public BRTFilter {
public:
    // The threads start in the constructor's body, when the mutex, condition variable and queue
    // already exist, so serve() may use them at once.
    InstantFilter(std::istream& input, std::ostream& output, int threads) : BRTFilter(input, output) {
        for (int i = 0; i < threads; ++i) {
            workers_.emplace_back([this] { serve(); });
        }
    }

    int interfaceVersion(int) override { return 5; }

    void file(std::string_view, Callback callback) override {
        std::lock_guard lock(mutex_);
        // Only the callback is kept; the reply comes later from a worker, and the caller can go on
        // to the next request.
        queue_.push_back(std::move(callback));
        ready_.notify_one();
    }

    // Answers what is queued, then stops the replying threads.
    void finish() {
        {
            std::lock_guard lock(mutex_);
            // Set under the mutex that guards the wait's predicate; otherwise a worker could test
            // it, miss the notification and sleep on, and join would never return.
            ended_ = true;
            ready_.notify_all();
        }
        for (auto& worker : workers_) {
            worker.join();
        }
    }

private:
    void serve() {
        for (;;) {
            Callback callback;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !queue_.empty() || ended_; });
                // An empty queue, not ended_, is what stops a worker. With ended_ set and three
                // callbacks left, all three are still answered before the threads leave.
                if (queue_.empty()) {
                    return;
                }
                callback = std::move(queue_.front());
                queue_.pop_front();
            }
            // Called with the lock released, so other workers can take callbacks and file() can
            // add them while this reply is written. Each \\e in the literal is two characters in
            // the reply, a backslash and an e.
            callback(Ok{{{HeaderAction::addHeader, "X-VEX-Score: 0 []\\eX-VEX-Status: clean\\eX-VEX-Method: n/a"}}});
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Callback> queue_;
    bool ended_ = false;
    std::vector<std::thread> workers_;
};

void BM_FileRequests(benchmark::State& state) {
    const int level = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    std::string requests;
    for (int i = 1; i <= kRequests; ++i) {
        requests += std::to_string(i) + " FILE /var/spool/queue/message-" + std::to_string(i) + "\n";
    }
    size_t lines = 0;
    for (auto _ : state) {
        // Requests flow from the writer through in to the filter, replies from the filter through
        // out to the reader.
        int in[2];
        int out[2];
        if (pipe(in) != 0 || pipe(out) != 0) {
            state.SkipWithError("no pipes");
            return;
        }
        // Needs its own thread: the requests are far larger than a pipe holds, so writing them
        // before run() would block with nobody reading. Closing the write end then gives the
        // filter its end of input.
        std::thread writer([&] {
            for (size_t done = 0; done < requests.size();) {
                const ssize_t n = ::write(in[1], requests.data() + done, requests.size() - done);
                if (n <= 0) {
                    break;
                }
                done += static_cast<size_t>(n);
            }
            ::close(in[1]);
        });
        // Drains the replies while the filter runs, or a full pipe would stall it. The loop ends
        // when the write end of out is closed. lines needs no atomic, as it is read only after the
        // join.
        std::thread reader([&] {
            char buffer[65536];
            ssize_t n;
            while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) {
                for (ssize_t i = 0; i < n; ++i) {
                    lines += buffer[i] == '\n';
                }
            }
            ::close(out[0]);
        });
        {
            // The buffers own their descriptors and close them when this scope ends. That must
            // happen before reader.join(), since the reader waits for the end of the output.
            __gnu_cxx::stdio_filebuf<char> inputBuffer(in[0], std::ios::in);
            __gnu_cxx::stdio_filebuf<char> outputBuffer(out[1], std::ios::out);
            std::istream input(&inputBuffer);
            std::ostream output(&outputBuffer);
            InstantFilter filter(input, output, threads);
            filter.setLevel(level);
            filter.run();
            // Callbacks may still be queued when run() returns; they are answered here, while the
            // output stream is alive.
            filter.finish();
        }
        writer.join();
        reader.join();
    }
    state.SetItemsProcessed(state.iterations() * kRequests);
    state.counters["lines_per_request"] =
        static_cast<double>(lines) / static_cast<double>(state.iterations() * kRequests);
}

// Wall time is used because much of the work happens in other threads, whose CPU time the main
// thread's clock would leave out.
BENCHMARK(BM_FileRequests)
    ->ArgNames({"level", "threads"})
    ->Args({brthelper::Logger::info, 1})
    ->Args({brthelper::Logger::info, 16})
    ->Args({brthelper::Logger::trace, 1})
    ->Args({brthelper::Logger::trace, 16})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
