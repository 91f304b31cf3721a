// The command processor: the item stream across datagrams, what reaches the data manager, the
// remedies for bytes that never decode, and the receive loop on the real port.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lantrel/HeartBeat.h"
#include "lantrel/LantrelCommandProcessor.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/own_network.h"
#include "testing/realtime/realtime.h"
#include "testing/temp_dir.h"

namespace lantrel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Records what reaches the data manager, as "ts:N" and "config:<hex>"; called on the receive thread
// while the test reads it.
class Recorder : public ICommandReceiver {
public:
    // Always answers 0, so the recorder never makes the processor reject a time stamp; only config
    // items can be refused, through config_answer.
    int RegisterOfflineTimestamp(uint64_t timestamp) override {
        Add("ts:" + std::to_string(timestamp));
        return 0;
    }
    int SetConfig(const uint8_t* bytes, int64_t length) override {
        Add("config:" + vextest::ToHex(std::string(reinterpret_cast<const char*>(bytes), length)));
        // The event is recorded before the answer is given, so a refused config still counts as an
        // event. The tests for rejected items rely on that count.
        return config_answer;
    }
    // Hands back a copy made under the lock, so a test can compare it while the receive thread
    // goes on adding events.
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    // False when fewer than n events came within the time.
    bool WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is checked before sleeping and after every wake, so events that came
        // before the call count and a spurious wake does no harm. On a time-out the result is the
        // predicate's last value.
        return changed_.wait_for(lock, limit, [&] { return events_.size() >= n; });
    }
    // Atomic because the test thread changes it while the receive thread may be reading it in
    // SetConfig.
    std::atomic<int> config_answer{0};

private:
    void Add(std::string event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

std::string Internal(const std::string& items) {
    return vextest::RtEncode("internal", items);
}

// Calls the decoder directly on the test's thread, with no socket, Init or Start, so the result
// and the events are there as soon as it returns.
int Feed(LantrelCommandProcessor& processor, const std::string& datagram) {
    return processor.ProcessDatagram(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size());
}

TEST(CommandProcessor, ItemsAreReadAcrossDatagrams) {
    const std::string stamp = Internal(R"([{"timestamp":1500}])");
    const std::string other = Internal(R"([{"timestamp":77}])");
    const std::string skipped = Internal(R"([{"raw":[2,"0102"]}])");
    struct Case {
        const char* what;
        std::vector<std::string> datagrams;
        // Indexed by the same i as datagrams, so both lists need the same length. For "split", two
        // bytes of the item give 0 events and the rest completes it, giving 1.
        std::vector<size_t> events_after;  // the count of events after each datagram
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"split", {stamp.substr(0, 2), stamp.substr(2)}, {0, 1}, {"ts:1500"}},
        {"item and a half", {stamp + other.substr(0, 1), other.substr(1)}, {1, 2}, {"ts:1500", "ts:77"}},
        {"alternative 2", {skipped + other}, {1}, {"ts:77"}},
    };
    for (const Case& c : cases) {
        vextest::CountingAllocator alloc;
        Recorder recorder;
        // A new processor for each case, because undecoded bytes are kept between datagrams and
        // would otherwise leak into the next case. It is declared after the allocator and the
        // recorder it points to, so it is destroyed first.
        LantrelCommandProcessor processor(alloc, &recorder);
        for (size_t i = 0; i < c.datagrams.size(); ++i) {
            // The answer is 0 for a datagram that ends in the middle of an item too: a partial
            // item is kept for later and is not an error.
            EXPECT_EQ(Feed(processor, c.datagrams[i]), 0) << c.what;
            EXPECT_EQ(recorder.events().size(), c.events_after[i]) << c.what << " datagram " << i;
        }
        EXPECT_EQ(recorder.events(), c.events) << c.what;
    }
}

TEST(CommandProcessor, AConfigItemReachesTheReceiverAsItsOwnBytes) {
    vextest::CountingAllocator alloc;
    Recorder recorder;
    LantrelCommandProcessor processor(alloc, &recorder);
    const std::string config = Internal(R"([{"config":[{"timeout":5}]}])");
    const std::string stamp = Internal(R"([{"timestamp":9}])");
    EXPECT_EQ(Feed(processor, config + stamp), 0);
    // The config event holds exactly the bytes of the encoded config item, without the time stamp
    // that follows it in the same datagram.
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"config:" + vextest::ToHex(config), "ts:9"}));
    recorder.config_answer = 1;
    // A non-zero answer from the receiver stops the datagram and becomes its result. Two events
    // from the first datagram plus the refused config make 3; the stamp behind it is never
    // delivered.
    EXPECT_EQ(Feed(processor, config + stamp), 1);
    EXPECT_EQ(recorder.events().size(), 3u);
    // What followed the rejected item is gone with it.
    recorder.config_answer = 0;
    EXPECT_EQ(Feed(processor, stamp), 0);
    EXPECT_EQ(recorder.events().back(), "ts:9");
    // Had the stamp behind the refused config stayed in the buffer, this datagram would have
    // delivered two stamps and the count would be 5 instead of 4.
    EXPECT_EQ(recorder.events().size(), 4u);
}

TEST(CommandProcessor, BytesThatNeverDecodeAreDropped) {
    vextest::CountingAllocator alloc;
    vextest::LogCapture log;
    Recorder recorder;
    LantrelCommandProcessor processor(alloc, &recorder);
    const std::string stamp = Internal(R"([{"timestamp":42}])");
    // A time stamp whose value runs past its announced length.
    EXPECT_EQ(Feed(processor, std::string("\x03\x01\xff\xff\x01", 5)), 1);
    EXPECT_TRUE(log.Contains("Error during parsing UDP packet"));
    EXPECT_EQ(Feed(processor, stamp), 0);
    EXPECT_EQ(recorder.events(), std::vector<std::string>{"ts:42"});

    // An item announcing 2 MB, sent 64 KB at a time, is given up after a million bytes.
    log.Clear();
    // The length is written in groups of seven bits, lowest first: 0x00 + 0x09 * 128 + 0x7a *
    // 16384 = 0 + 1152 + 1998848 = 2000000.
    const std::string head = std::string("\x02\x80\x89\x7a", 4);  // alternative 2, 2000000 bytes
    std::string chunk(64 * 1024, '\0');
    int result = Feed(processor, head);
    uint64_t sent = head.size();
    // The second condition ends the loop even if the processor never gives up, so a failure shows
    // in the checks below and not as a hang.
    while (result == 0 && sent < 2000000) {
        result = Feed(processor, chunk);
        sent += chunk.size();
    }
    EXPECT_EQ(result, 1);
    EXPECT_GT(sent, LantrelCommandProcessor::kReceiveBufferSize);
    // The refusal has to come with the first chunk that passes the limit, hence at most one chunk
    // beyond it. Fifteen chunks bring sent to 983044, the sixteenth to 1048580.
    EXPECT_LE(sent, LantrelCommandProcessor::kReceiveBufferSize + chunk.size());
    EXPECT_TRUE(log.Contains("Error during parsing UDP packet"));
    // Decodes only if the abandoned item's bytes are gone; otherwise the stamp would be swallowed
    // as more of its body.
    EXPECT_EQ(Feed(processor, stamp), 0);
    EXPECT_EQ(recorder.events().size(), 2u);
}

// Whole seconds since the last modification, or -1 when stat fails.
int64_t AgeOf(const fs::path& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? static_cast<int64_t>(time(nullptr) - status.st_mtime) : -1;
}

// Moves both file times 1000 seconds back. The assertion sits in a void helper, so a failure
// leaves this function but does not end the calling test.
void MakeOld(const fs::path& path) {
    const timeval when{time(nullptr) - 1000, 0};
    const timeval times[2] = {when, when};
    ASSERT_EQ(utimes(path.c_str(), times), 0);
}

// Every case that listens on port 12345 lives here, in a network of the test's own.
TEST(CommandPort, TheReceiveLoopServesThePort) {
    // Has to come before Init takes the port, so that nothing else on the machine can hold or
    // reach 12345.
    ASSERT_TRUE(vextest::EnterOwnNetwork());
    vextest::CountingAllocator alloc;
    vextest::TempDir dir;
    vextest::LogCapture log;
    // Declared before the processor, which is given its address, so it outlives the processor at
    // the end of the test.
    sys_api::HeartBeat beat(alloc);
    ASSERT_EQ(beat.Init(dir.path().c_str()), 0);
    Recorder recorder;
    LantrelCommandProcessor processor(alloc, &recorder);
    ASSERT_EQ(processor.Init(nullptr, nullptr, nullptr, &beat), 0) << "port 12345 is in use";
    processor.SetReceiveWaitMs(100);
    const fs::path provider = dir / "lantrel.provider.beat";
    // Done after HeartBeat::Init, which has just made the file, and before Start, so a young file
    // later can only be the work of the receive loop.
    MakeOld(provider);
    ASSERT_EQ(processor.Start(), 0);

    // With nothing sent, the provider beat is touched after each wait.
    for (int i = 0; i < 100 && AgeOf(provider) > 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LE(AgeOf(provider), 10);

    const std::string stamp = Internal(R"([{"timestamp":1500}])");
    vextest::SendDatagrams(LantrelCommandProcessor::kPort, {stamp.substr(0, 2), stamp.substr(2)});
    ASSERT_TRUE(recorder.WaitFor(1));
    EXPECT_EQ(recorder.events(), std::vector<std::string>{"ts:1500"});

    recorder.config_answer = 1;
    vextest::SendDatagrams(LantrelCommandProcessor::kPort, {Internal(R"([{"config":[{"timeout":5}]}])")});
    ASSERT_TRUE(recorder.WaitFor(2));
    // The recorder wakes WaitFor before SetConfig has returned its answer, so the log line may
    // come a little later; it is polled for up to one second.
    for (int i = 0; i < 100 && !log.Contains("Error during parsing packet"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(log.Contains("Error during parsing packet"));

    // Stop wakes a receive that would wait ten seconds.
    processor.SetReceiveWaitMs(10000);
    // Longer than the 100 ms wait that may still be running, so the loop has by now started a
    // receive with the new ten-second wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const auto begin = Clock::now();
    processor.Stop();
    processor.Join();
    // Far below ten seconds: Join can return this soon only if Stop interrupts the wait instead of
    // letting it run out.
    EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace lantrel
