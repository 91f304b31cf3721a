/*
 * Drives the exported scan calls against the fake engine: synchronous scans with their result
 * handles, asynchronous scans with a callback, a full pool, cancellation and engine destruction.
 * The callbacks run on scan threads and store what they see in a Callbacks object under its mutex,
 * while the test blocks in WaitFor. A Callbacks object lives on the test's stack, so a test must
 * wait for its scans, or destroy the engine, before returning. Table sizes are compared before and
 * after a call to show that it left no entry behind.
 */
#include <atomic>
#include <stdexcept>
#include <thread>

#include "async_scan.h"
#include "result_table.h"
#include "scan_fixture.h"

namespace sdk_test {
namespace {

size_t Results() {
    auto& table = vexsdk::ResultTable::Instance();
    std::shared_lock lock(table.lock);
    return table.results.size();
}

size_t Scans() {
    auto& table = vexsdk::AsyncScanTable::Instance();
    std::shared_lock lock(table.lock);
    return table.entries.size();
}

// What the callbacks saw.
struct Callbacks {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<VexScanId> ids;
    int32_t status = -1;
    // Starts at -2 because -1 is what a rating query returns for an unknown handle, so the two
    // cases stay apart.
    int32_t rating = -2;
    int32_t destroy = -1;
    VexCheckResultHandle handle = 0;

    // The predicate looks at the stored ids, so a callback that ran before the wait began still
    // counts. There is no time-out, and the callback may still be returning when this wakes.
    void WaitFor(size_t count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return ids.size() >= count; });
    }
};

// Runs inside the scan, while the handle is valid. The rating is read before the attempt to
// destroy the result, so a destroy that wrongly succeeded could not spoil it.
void Record(VexScanId id, VexScanStatus status, VexCheckResultHandle result, void* data) {
    auto& calls = *static_cast<Callbacks*>(data);
    std::lock_guard lock(calls.mutex);
    calls.ids.push_back(id);
    calls.status = status;
    calls.rating = VEX_GetResultRating(result);
    calls.destroy = VEX_DestroyCheckResult(result);
    calls.handle = result;
    calls.changed.notify_all();
}

// Records first, so that WaitFor wakes even though the callback then fails.
void Throw(VexScanId id, VexScanStatus status, VexCheckResultHandle result, void* data) {
    Record(id, status, result, data);
    throw std::runtime_error("callback failed");
}

TEST_F(ScanTest, SynchronousScanFailuresComeBackAsResults) {
    VexCheckResultHandle result = 0;
    const size_t mark = Mark();
    // A failed synchronous scan still hands out a result that carries the error, and the caller
    // has to destroy it like any other.
    EXPECT_EQ(VEX_ScanMessage(engine_, 77, &result), VEX_STATUS_ERROR);
    EXPECT_EQ(VEX_GetResultError(result), VEX_E_BAD_PARAMETER);
    EXPECT_TRUE(Contains(Since(mark), "VEX_ScanMessage: invalid message handle: 77"));
    EXPECT_EQ(VEX_DestroyCheckResult(result), VEX_S_OK);
    EXPECT_EQ(VEX_DestroyCheckResult(result), VEX_E_BAD_PARAMETER);
    EXPECT_EQ(VEX_ScanMessage(engine_ + 5, 77, &result), VEX_STATUS_ERROR);
    EXPECT_EQ(VEX_GetResultError(result), VEX_E_BAD_PARAMETER);
    EXPECT_EQ(VEX_DestroyCheckResult(result), VEX_S_OK);

    const VexMessageHandle message = Prepare("body");
    const size_t before = Results();
    // Without a place for the handle the caller could never destroy the result, so the table must
    // not grow.
    EXPECT_EQ(VEX_ScanMessage(engine_, message, nullptr), VEX_STATUS_NOT_SPAM);
    EXPECT_EQ(Results(), before);

    const struct {
        const char* name;
        uint32_t off;
        int32_t error;
    } cases[] = {{"not initialised", 6, VEX_E_NOT_INITIALIZED}, {"anti-spam off", 14, VEX_E_SERVICE_DISABLED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs a fresh engine, as the fixture has already initialised the current one.
        // The message was prepared before the loop and stays usable with the new engines.
        SdkTest::TearDown();
        Create();
        ASSERT_EQ(VEX_DisableOption(engine_, c.off), VEX_S_OK);
        // The other row stays uninitialised on purpose. This one has to get past that error to
        // reach the disabled service.
        if (c.off == 14) ASSERT_EQ(VEX_InitializeInprocMode(engine_), VEX_S_OK);
        EXPECT_EQ(VEX_ScanMessage(engine_, message, &result), VEX_STATUS_ERROR);
        EXPECT_EQ(VEX_GetResultError(result), c.error);
        EXPECT_EQ(VEX_GetResultMethod(result), nullptr);
        EXPECT_EQ(VEX_GetResultRating(result), -1);
        // Starts at 9 to show that the call writes zero. The URL query below does the opposite on
        // a failed result and leaves both outputs as they were; the pointer 0x1 is only compared,
        // not followed.
        uint64_t count = 9;
        EXPECT_EQ(VEX_GetResultServiceHeaders(result, &count), nullptr);
        EXPECT_EQ(count, 0u);
        const char* const* urls = reinterpret_cast<const char* const*>(0x1);
        int32_t url_count = 9;
        EXPECT_EQ(VEX_GetMessageUrls(result, &urls, &url_count), c.error);
        EXPECT_EQ(urls, reinterpret_cast<const char* const*>(0x1));
        EXPECT_EQ(url_count, 9);
        EXPECT_EQ(VEX_DestroyCheckResult(result), VEX_S_OK);
    }
    EXPECT_EQ(VEX_DestroyMessage(message), VEX_S_OK);
}

TEST(ResultExports, AFreshResultAndUnknownHandles) {
    auto& table = vexsdk::ResultTable::Instance();
    VexCheckResultHandle handle = 0;
    {
        // The block drops the exclusive lock before the exported calls, which find the handle
        // through the same table.
        std::lock_guard lock(table.lock);
        handle = table.results.Insert(new vexsdk::CheckResult);
    }
    EXPECT_EQ(VEX_GetResultError(handle), 0);
    // A fresh result has an empty method, whereas a failed scan gives a null one.
    EXPECT_STREQ(VEX_GetResultMethod(handle), "");
    EXPECT_EQ(VEX_GetResultRating(handle), 0);
    uint64_t count = 9;
    VEX_GetResultServiceHeaders(handle, &count);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(VEX_GetResultServiceHeaders(handle, nullptr), nullptr);
    const char* const* urls = nullptr;
    int32_t url_count = 9;
    EXPECT_EQ(VEX_GetMessageUrls(handle, &urls, &url_count), VEX_S_OK);
    EXPECT_EQ(url_count, 0);
    EXPECT_EQ(VEX_GetMessageUrls(handle, nullptr, &url_count), VEX_E_BAD_PARAMETER);
    EXPECT_EQ(VEX_DestroyCheckResult(handle), VEX_S_OK);
    EXPECT_EQ(VEX_GetResultError(handle), VEX_E_BAD_PARAMETER);
    EXPECT_EQ(VEX_GetResultRating(handle), -1);
    EXPECT_EQ(VEX_GetMessageUrls(handle, &urls, &url_count), VEX_E_BAD_PARAMETER);
}

TEST_F(ScanTest, ResultsCarryTheUrlsOfTheMessage) {
    Script([](State& s) { s.urls = {"http://a.example/", "http://b.example/"}; });
    const VexMessageHandle message = Prepare("body");
    VexCheckResultHandle result = 0;
    ASSERT_EQ(VEX_ScanMessage(engine_, message, &result), VEX_STATUS_NOT_SPAM);
    const char* const* urls = nullptr;
    int32_t count = 0;
    ASSERT_EQ(VEX_GetMessageUrls(result, &urls, &count), VEX_S_OK);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(urls[1], "http://b.example/");
    EXPECT_EQ(VEX_DestroyCheckResult(result), VEX_S_OK);
    EXPECT_EQ(VEX_DestroyMessage(message), VEX_S_OK);
}

TEST_F(ScanTest, AnAsynchronousResultLivesForItsCallback) {
    Script([](State& s) {
        s.verdict_status = 1;
        s.verdict_rate = 95;
    });
    const VexMessageHandle message = Prepare("body");
    Callbacks calls;
    EXPECT_EQ(VEX_ScanMessageAsync(engine_, message, nullptr, nullptr, &calls), VEX_E_BAD_PARAMETER);
    // A bad message handle is refused by the return code here; the synchronous call reports it
    // through a result as well.
    EXPECT_EQ(VEX_ScanMessageAsync(engine_, 77, Record, nullptr, &calls), VEX_E_BAD_PARAMETER);
    ASSERT_EQ(VEX_ScanMessageAsync(engine_, message, Record, nullptr, &calls), VEX_S_OK);
    calls.WaitFor(1);
    // WaitFor returns while the callback may still be finishing. Only after this wait are the
    // result handle and the scan id sure to be gone, which the checks below need.
    EXPECT_EQ(VEX_WaitAllAsyncScans(engine_), VEX_S_OK);
    EXPECT_EQ(calls.status, VEX_STATUS_SPAM);
    EXPECT_EQ(calls.rating, 95);
    EXPECT_EQ(calls.destroy, VEX_E_NOT_SUPPORTED);
    EXPECT_EQ(VEX_GetResultRating(calls.handle), -1);
    EXPECT_EQ(VEX_WaitAsyncScan(calls.ids[0]), VEX_E_BAD_PARAMETER);
    EXPECT_EQ(VEX_CancelAsyncScan(calls.ids[0]), VEX_E_BAD_PARAMETER);
    EXPECT_EQ(VEX_DestroyMessage(message), VEX_S_OK);
}

TEST_F(ScanTest, AThrowingCallbackIsTracedAndTheScanEnds) {
    const VexMessageHandle message = Prepare("body");
    Callbacks calls;
    VexScanId id = 0;
    const size_t mark = Mark();
    ASSERT_EQ(VEX_ScanMessageAsync(engine_, message, Throw, &id, &calls), VEX_S_OK);
    calls.WaitFor(1);
    EXPECT_EQ(VEX_WaitAllAsyncScans(engine_), VEX_S_OK);
    EXPECT_EQ(calls.ids, std::vector<VexScanId>{id});
    const std::string prefix = "Async scan #" + std::to_string(id);
    const auto lines = Since(mark);
    EXPECT_TRUE(AnyStartsWith(lines, prefix + ": exception from async callback: "));
    EXPECT_TRUE(Contains(lines, prefix + ": calling async callback: done"));
    // The envelope can be changed again, so the scan gave the message back despite the exception.
    EXPECT_EQ(VEX_MessageSetMailFrom(message, "<a>"), VEX_S_OK);
    EXPECT_EQ(VEX_DestroyMessage(message), VEX_S_OK);
}

class BusyPool : public ScanTest {
protected:
    void SetUp() override {
        // Skips ScanTest::SetUp, which would initialise the engine before the limits are set. With
        // one thread and a pool limit of 1, one scan runs, one waits and a third is refused.
        Inproc::SetUp();
        ASSERT_EQ(VEX_SetMaxAsyncCheckThreads(engine_, 1), VEX_S_OK);
        engine().settings().pool_limit = 1;
        ASSERT_EQ(VEX_InitializeInprocMode(engine_), VEX_S_OK);
    }
};

TEST_F(BusyPool, AFullPoolRefusesAndCancelledScansGiveTheirMessagesBack) {
    std::vector<VexMessageHandle> messages = {Prepare("1"), Prepare("2"), Prepare("3")};
    Callbacks calls;
    HoldChecks();
    VexScanId running = 0;
    VexScanId queued = 0;
    ASSERT_EQ(VEX_ScanMessageAsync(engine_, messages[0], Record, &running, &calls), VEX_S_OK);
    // The first scan must occupy the only thread before the second is added; otherwise it could
    // still hold the single queue place and the second would be refused.
    WaitForHeldChecks(1);
    ASSERT_EQ(VEX_ScanMessageAsync(engine_, messages[1], Record, &queued, &calls), VEX_S_OK);
    const size_t scans = Scans();
    EXPECT_EQ(VEX_ScanMessageAsync(engine_, messages[2], Record, nullptr, &calls), VEX_E_SCANNING_QUEUE_FULL);
    EXPECT_EQ(Scans(), scans);
    EXPECT_EQ(VEX_MessageSetMailFrom(messages[2], "<a>"), VEX_S_OK);
    // A queued scan keeps its message locked, while the refused one has already released its own.
    EXPECT_EQ(VEX_MessageSetMailFrom(messages[1], "<a>"), VEX_E_ALREADY_STARTED);

    // Takes out the queued scan only: its id is unknown at once and its message is free. The
    // running one is held in its check until ReleaseChecks, so waiting for it earlier would block.
    EXPECT_EQ(VEX_CancelAllAsyncScans(engine_), VEX_S_OK);
    EXPECT_EQ(VEX_WaitAsyncScan(queued), VEX_E_BAD_PARAMETER);
    EXPECT_EQ(VEX_MessageSetMailFrom(messages[1], "<a>"), VEX_S_OK);
    ReleaseChecks();
    EXPECT_EQ(VEX_WaitAsyncScan(running), VEX_S_OK);
    calls.WaitFor(1);
    EXPECT_EQ(VEX_WaitAllAsyncScans(engine_), VEX_S_OK);
    // The cancelled scan never reached its callback.
    EXPECT_EQ(calls.ids, std::vector<VexScanId>{running});
    for (VexMessageHandle message : messages) EXPECT_EQ(VEX_DestroyMessage(message), VEX_S_OK);
}

TEST_F(ScanTest, DestroyingTheEngineWaitsForTheRunningScans) {
    const VexMessageHandle message = Prepare("body");
    Callbacks calls;
    HoldChecks();
    for (int i = 0; i < 16; ++i) ASSERT_EQ(VEX_ScanMessageAsync(engine_, message, Record, nullptr, &calls), VEX_S_OK);
    WaitForHeldChecks(16);
    // The delay lets VEX_DestroyEngine begin while all 16 checks are still held. If it did not
    // wait, fewer than 16 callbacks would have been counted when it returned.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ReleaseChecks();
    });
    EXPECT_EQ(VEX_DestroyEngine(engine_), VEX_S_OK);
    engine_ = 0;
    release.join();
    EXPECT_EQ(calls.ids.size(), 16u);
    EXPECT_EQ(VEX_MessageSetMailFrom(message, "<a>"), VEX_S_OK);
    EXPECT_EQ(VEX_DestroyMessage(message), VEX_S_OK);
}

}  // namespace
}  // namespace sdk_test
