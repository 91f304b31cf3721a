// Scans with the cloud on over the recording cloud-client facade, and asynchronous scans that the
// reputation-filtering store holds back.

#include <atomic>
#include <condition_variable>

#include "quarantine.h"
#include "scan_fixture.h"
#include "testing/recording_facade.h"

namespace sdk_test {
namespace {

using vextest::recording_facade::UrlAnswer;

// The test clock counts 10,000,000 ticks a second, so a minute is 600,000,000.
constexpr int64_t kMinute = 60LL * 10'000'000;

// Fixture with three things to control: the fake engine's script, the recording cloud facade, and
// the clock used by the quarantine store. Results of asynchronous scans arrive by callback and are
// collected under mutex_.
class CloudScan : public Inproc {
protected:
    void SetUp() override {
        Inproc::SetUp();
        // The library's state can outlive one test if the library remains loaded, so it is reset
        // below before use.
        facade_ = ::dlopen(vextest::recording_facade::kLibraryName, RTLD_NOW);
        ASSERT_NE(facade_, nullptr);
        facade_state_ = reinterpret_cast<vextest::recording_facade::StateFunction>(
            ::dlsym(facade_, vextest::recording_facade::kStateSymbol))();
        facade_state_->Reset();
        // Option 6 has to be set here, because each test initializes the engine itself afterwards.
        ASSERT_EQ(VEX_EnableOption(engine_, 6), VEX_S_OK);
        // The clock function captures this fixture, so it must be taken out again before the
        // fixture is destroyed.
        vexsdk::QuarantineStore::SetSeams([this] { return now_.load(); }, 2);
    }
    void TearDown() override {
        // The engine goes first, while the clock and the facade it may still use are in place. The
        // handle is tested because TearDown also runs when SetUp stopped at a failed dlopen.
        Inproc::TearDown();
        vexsdk::QuarantineStore::SetSeams(nullptr, 0);
        if (facade_)
            ::dlclose(facade_);
    }
    static std::string Message() { return "From: a@test\r\nSubject: s\r\n\r\nsee http://phish.test/login\r\n"; }

    struct Delivered {
        VexScanId id;
        VexScanStatus status;
        std::string method;
    };
    // Static, to fit the C callback type; the fixture comes back through the last argument. The
    // method text is copied into a string, with null turned into an empty one, since a std::string
    // may not be built from null.
    static void OnResult(VexScanId id, VexScanStatus status, VexCheckResultHandle result, void* self) {
        auto* test = static_cast<CloudScan*>(self);
        const char* method = VEX_GetResultMethod(result);
        std::lock_guard lock(test->mutex_);
        test->delivered_.push_back({id, status, method ? method : ""});
        test->changed_.notify_all();
    }
    std::vector<Delivered> WaitDelivered(size_t count) {
        std::unique_lock lock(mutex_);
        // Waits at most five seconds and then returns whatever has arrived, so callers must check
        // the size before they index the result.
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return delivered_.size() >= count; });
        return delivered_;
    }

    void* facade_ = nullptr;
    vextest::recording_facade::State* facade_state_ = nullptr;
    // Atomic because the store reads it through the clock function while the test moves it
    // forward.
    std::atomic<int64_t> now_{1'700'000'000LL * 10'000'000};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Delivered> delivered_;
};

TEST_F(CloudScan, ABadUrlMakesACleanMessageSpamWithItsReason) {
    ASSERT_EQ(VEX_InitializeInprocMode(engine_), VEX_S_OK);
    const struct {
        UrlAnswer answer;
        // The two answers differ only in their last two fields: 1, 0 gives phishing and 0, 1 gives
        // malware.
        const char* reason;
    } cases[] = {{{2, 60, 0, 1, 0}, "Reason: phishing"}, {{2, 60, 0, 0, 1}, "Reason: malware"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        {
            std::lock_guard lock(facade_state_->mutex);
            facade_state_->url_answers = {c.answer};
        }
        {
            std::lock_guard lock(state_->mutex);
            // These are the URLs the fake engine finds in the message, and they are what the cloud
            // is then asked about.
            state_->urls = {"http://phish.test/login"};
        }
        VexMessageHandle message = 0;
        ASSERT_EQ(VEX_PrepareMessage(&message, Message().data(), Message().size()), VEX_S_OK);
        VexCheckResultHandle result = 0;
        // The engine's own verdict is left clean, so the status, the method and the rating of 100
        // all come from the URL answer.
        EXPECT_EQ(VEX_ScanMessage(engine_, message, &result), VEX_STATUS_SPAM);
        EXPECT_STREQ(VEX_GetResultMethod(result), "url-reputation");
        EXPECT_EQ(VEX_GetResultRating(result), 100);
        uint64_t count = 0;
        const char* const* headers = VEX_GetResultServiceHeaders(result, &count);
        std::vector<std::string> lines(headers, headers + count);
        EXPECT_TRUE(Contains(lines, c.reason));
        VEX_DestroyCheckResult(result);
        VEX_DestroyMessage(message);
    }
    std::lock_guard lock(facade_state_->mutex);
    // One request for each scan: the second message asks again although its URL is the same.
    ASSERT_EQ(facade_state_->url_calls.size(), 2u);
    EXPECT_EQ(facade_state_->url_calls[0].urls, std::vector<std::string>{"http://phish.test/login"});
}

TEST_F(CloudScan, AFailedUrlRequestLeavesTheMessageCleanAndIsTraced) {
    ASSERT_EQ(VEX_InitializeInprocMode(engine_), VEX_S_OK);
    {
        std::lock_guard lock(facade_state_->mutex);
        // The cast is needed because the value does not fit a signed 32-bit literal; as an int32_t
        // it is negative.
        facade_state_->url_result = static_cast<int32_t>(0x8000004b);
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->urls = {"http://phish.test/login"};
    }
    VexMessageHandle message = 0;
    ASSERT_EQ(VEX_PrepareMessage(&message, Message().data(), Message().size()), VEX_S_OK);
    const size_t mark = Mark();
    VexCheckResultHandle result = 0;
    // The cloud check can only add a reason for spam. When it fails, the engine's verdict stands
    // and the failure appears as an error line in the trace.
    EXPECT_EQ(VEX_ScanMessage(engine_, message, &result), VEX_STATUS_NOT_SPAM);
    EXPECT_EQ(LevelOf("Error running url-reputation (dwc/cloud) check: ", mark), "ERR");
    VEX_DestroyCheckResult(result);
    VEX_DestroyMessage(message);
}

TEST_F(CloudScan, AHeldBackScanReportsQuarantinedThenItsRescan) {
    // Filtering is configured before initialization, like the other engine settings.
    ASSERT_EQ(VEX_ConfigureReputationFiltering(engine_, 1, 1), VEX_S_OK);
    ASSERT_EQ(VEX_InitializeInprocMode(engine_), VEX_S_OK);
    {
        std::lock_guard lock(state_->mutex);
        state_->verdict_quarantine = true;
    }
    VexMessageHandle message = 0;
    ASSERT_EQ(VEX_PrepareMessage(&message, Message().data(), Message().size()), VEX_S_OK);
    VexScanId id = 0;
    ASSERT_EQ(VEX_ScanMessageAsync(engine_, message, &CloudScan::OnResult, &id, this), VEX_S_OK);
    // The first delivery has to be awaited before the file is looked for, since the scan runs on
    // another thread.
    auto delivered = WaitDelivered(1);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].status, VEX_STATUS_QUARANTINED);
    // 32 bytes are just enough for the largest id: 7 for the prefix, 20 digits, 4 for the
    // extension and the final zero. Id 7 gives "vex-rf-0000000007.msg".
    char name[32];
    std::snprintf(name, sizeof name, "vex-rf-%010llu.msg", static_cast<unsigned long long>(id));
    const fs::path file = fs::path(work()) / "quarantine" / name;
    EXPECT_TRUE(fs::exists(file));

    // Moving the clock makes the held message due without a real wait. This must come before
    // VEX_WaitAllAsyncScans, which returns only after the rescan.
    now_ += kMinute;
    ASSERT_EQ(VEX_WaitAllAsyncScans(engine_), VEX_S_OK);
    delivered = WaitDelivered(2);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[1].id, id);
    // The script still asks for quarantine, yet the rescan ends with a final verdict under the
    // same id, and the stored file is removed.
    EXPECT_EQ(delivered[1].status, VEX_STATUS_NOT_SPAM);
    EXPECT_FALSE(fs::exists(file));
    VEX_DestroyMessage(message);
}

}  // namespace
}  // namespace sdk_test
