/*
 * Exercises a store that holds messages on disk for a set time and then hands them back to its
 * host for another scan. The tests replace the clock by now_, which the store's own thread looks
 * at every 2 ms, so minutes pass by adding to a number. A typical test stores a message, moves
 * now_, waits, and then looks at the files and at what RecordingHost noted down. The fixture
 * outlives each store, which matters because the store keeps using the fixture's host and clock.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "oem/helpers/qv_sdk/to_string.h"
#include "quarantine.h"
#include "testing/oxa/recording_tracer.h"
#include "testing/oxa/test_locator.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using vexsdk::ScanMessageInfo;
using vexsdk::HeldScan;
using vexsdk::Quarantine;

// The clock counts units of 100 ns, so a minute is 600,000,000 of them.
constexpr int64_t kMinute = 60LL * 10'000'000;

class RecordingHost : public vexsdk::QuarantineHost {
public:
    struct Rescanned {
        uint64_t scan_id;
        bool loaded;
        ScanMessageInfo message;
        oxa::result_t failure;
    };

    void Rescan(const HeldScan& scan, const ScanMessageInfo* message, oxa::result_t failure) override {
        std::lock_guard lock(mutex_);
        // A null message means the file could not be loaded. The record then holds an empty
        // message, and the failure code tells why. The message is copied so that the test can look
        // at it after this call has returned.
        rescanned_.push_back({scan.scan_id, message != nullptr, message ? *message : ScanMessageInfo(), failure});
    }
    void Forget(uint64_t scan_id) override {
        std::lock_guard lock(mutex_);
        forgotten_.push_back(scan_id);
    }
    std::vector<Rescanned> rescanned() const {
        std::lock_guard lock(mutex_);
        return rescanned_;
    }
    std::vector<uint64_t> forgotten() const {
        std::lock_guard lock(mutex_);
        return forgotten_;
    }

private:
    // Guards both lists: the store calls in from its own thread while the test reads, which is
    // also why the getters return copies.
    mutable std::mutex mutex_;
    std::vector<Rescanned> rescanned_;
    std::vector<uint64_t> forgotten_;
};

ScanMessageInfo Message(std::string content) {
    ScanMessageInfo m;
    uint8_t address[4];
    ::inet_pton(AF_INET, "192.0.2.10", address);
    m.envelope.SetIp4(address);
    m.envelope.client_name = "client.test";
    m.envelope.helo_name = "helo.test";
    m.envelope.mail_from = "a@test";
    m.envelope.recipients = {"b@test"};
    // The digest has to be taken before the content is moved away in the next line.
    m.md5 = qv_sdk::ComputeMd5Hex(content);
    m.content = std::move(content);
    return m;
}

class Store : public ::testing::Test {
protected:
    Store() { locator_.Provide(oxa::ITracer::iid, &tracer_); }

    std::unique_ptr<Quarantine> Make(int32_t ttl = 1, uint32_t limit = 100) {
        vexsdk::QuarantineSettings settings;
        settings.message_ttl_minutes = ttl;
        settings.storage_limit_mib = limit;
        // The clock captures the fixture and is read on the store's thread, hence the atomic now_.
        settings.clock = [this] { return now_.load(); };
        settings.wake_period_ms = 2;
        return std::make_unique<Quarantine>(&locator_, &host_, temp_.path().string(), settings);
    }
    fs::path Folder() const { return temp_.path() / "quarantine"; }
    bool Traced(int32_t level, const std::string& text) const {
        for (const auto& line : tracer_.lines())
            if (line.level == level && line.text.find(text) != std::string::npos)
                return true;
        return false;
    }
    // Gives the rescan thread time to act on the clock (it wakes every 2 ms).
    static void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

    vextest::TempDir temp_;
    vextest::oxa::RecordingTracer tracer_;
    vextest::oxa::TestServiceLocator locator_;
    RecordingHost host_;
    std::atomic<int64_t> now_{1'700'000'000LL * 10'000'000};
};

TEST_F(Store, AHeldMessageIsWrittenThenRescannedAfterItsTtlAndRemoved) {
    auto store = Make();
    ScanMessageInfo message = Message("Subject: x\r\n\r\nbody\r\n");
    uint8_t address[16];
    ::inet_pton(AF_INET6, "2001:db8::1", address);
    message.envelope.SetIp6(address);
    // The file has one line for each envelope field and semicolons between recipients, so these
    // characters would break its layout. They are dropped when writing: "b;c@test" becomes
    // "bc@test".
    message.envelope.helo_name = "he\rlo";
    message.envelope.client_name = "cli\nent";
    message.envelope.recipients = {"b;c@test", "d@test"};
    ASSERT_TRUE(store->Store({7, nullptr, nullptr}, message));
    const fs::path file = Folder() / "vex-rf-0000000007.msg";
    ASSERT_TRUE(fs::exists(file));
    // The header is address, client name, HELO name, sender, recipients and digest, one per line.
    // The body follows unchanged, with its own line breaks.
    EXPECT_EQ(vextest::ReadFile(file), "2001:db8::1\nclient\nhelo\na@test\nbc@test;d@test\n" + message.md5 + "\n" +
                                           message.content);
    EXPECT_EQ(store->usage(), fs::file_size(file));

    // One unit short of the minute nothing may happen; the single unit added below makes the
    // message due.
    now_ += kMinute - 1;
    Settle();
    EXPECT_TRUE(host_.rescanned().empty());
    now_ += 1;
    // WaitAll returns once the message has been rescanned and its file removed, so the checks
    // below need no delay.
    store->WaitAll();
    const auto rescanned = host_.rescanned();
    ASSERT_EQ(rescanned.size(), 1u);
    EXPECT_EQ(rescanned[0].scan_id, 7u);
    ASSERT_TRUE(rescanned[0].loaded);
    const vexsdk::MessageData& back = rescanned[0].message.envelope;
    EXPECT_EQ(back.family, 6u);
    EXPECT_EQ(back.NetworkBytes(), message.envelope.NetworkBytes());
    EXPECT_EQ(back.helo_name, "helo");
    EXPECT_EQ(back.client_name, "client");
    EXPECT_EQ(back.recipients, (std::vector<std::string>{"bc@test", "d@test"}));
    EXPECT_EQ(rescanned[0].message.content, message.content);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(store->usage(), 0u);
    EXPECT_EQ(host_.forgotten(), std::vector<uint64_t>{7});
    EXPECT_TRUE(Traced(700, "Reputation Filtering: rescanning message for Async scan #7, md5=" + message.md5));
}

TEST_F(Store, TheLimitCountsWholeFilesAndAFullStoreKeepsTheFirstResult) {
    auto store = Make(1, 1);
    ScanMessageInfo probe = Message("");
    // Messages made by Message() differ only in digest and content, and the digest has a fixed
    // length, so this header size holds for each of them.
    const size_t header = Quarantine::Serialize(probe).size();
    // Header and body together make exactly 1 MiB, which is still accepted. After that even a
    // message with an empty body is refused, because its header counts too.
    ASSERT_TRUE(store->Store({1, nullptr, nullptr}, Message(std::string(1048576 - header, 'a'))));
    EXPECT_EQ(store->usage(), 1048576u);
    EXPECT_FALSE(store->Store({3, nullptr, nullptr}, Message("")));
    EXPECT_TRUE(Traced(500, "Reputation Filtering: storage size limit reached (1 MB) when trying to save file of "
                            "size " + std::to_string(header) + " B"));
    EXPECT_FALSE(fs::exists(Folder() / "vex-rf-0000000003.msg"));
    EXPECT_EQ(Quarantine::IsStoreFileName(fs::path(store->FileName(12345678901)).filename().string()), true);
    // Ids are padded to ten digits but not cut: this one has eleven, and its name is still
    // recognised as one of the store's.
    EXPECT_EQ(fs::path(store->FileName(12345678901)).filename(), "vex-rf-12345678901.msg");
}

TEST_F(Store, AnAlteredFileIsReportedAsAnIoErrorAndRemoved) {
    auto store = Make();
    ASSERT_TRUE(store->Store({5, nullptr, nullptr}, Message("original")));
    const fs::path file = Folder() / "vex-rf-0000000005.msg";
    std::string bytes = vextest::ReadFile(file);
    // The length stays the same, so only the digest can reveal the change.
    bytes.back() = 'X';
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    now_ += kMinute;
    store->WaitAll();
    const auto rescanned = host_.rescanned();
    ASSERT_EQ(rescanned.size(), 1u);
    // The host is still called for a damaged file, with no message but with the failure code, so
    // that the scan does not wait for ever.
    EXPECT_FALSE(rescanned[0].loaded);
    EXPECT_EQ(static_cast<uint32_t>(rescanned[0].failure), 0xA0100002u);
    EXPECT_TRUE(Traced(300, "resulting body md5 does not match, file is corrupted"));
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(Store, StartUpRemovesOnlyTheStoresFilesAndSkipsOnesItCannotRemove) {
    // A directory with a store file's name plays the entry that cannot be removed. Start-up must
    // trace it and carry on with the rest.
    fs::create_directories(Folder() / "vex-rf-0000000001.msg");
    for (const char* name : {"vex-rf-0000000042.msg", "vex-rf-.msg", "other.msg"})
        std::ofstream(Folder() / name) << "x";
    auto store = Make();
    EXPECT_FALSE(fs::exists(Folder() / "vex-rf-0000000042.msg"));
    // Without digits the name does not count as the store's, so the file is left alone.
    EXPECT_TRUE(fs::exists(Folder() / "vex-rf-.msg"));
    EXPECT_TRUE(fs::exists(Folder() / "other.msg"));
    EXPECT_TRUE(Traced(300, "Reputation Filtering: error removing old quarantined file: '" +
                                (Folder() / "vex-rf-0000000001.msg").string() + "'"));
    EXPECT_TRUE(Traced(800, "Removed old quarantined file: '" + (Folder() / "vex-rf-0000000042.msg").string() + "'"));
}

TEST_F(Store, ShutdownLeavesTheFilesForTheNextStartToDelete) {
    {
        auto store = Make();
        ASSERT_TRUE(store->Store({9, nullptr, nullptr}, Message("kept")));
        // With false the waiting ends without a rescan and the files stay on disk. The next store
        // deletes them as it starts.
        store->CancelAll(false);
    }
    EXPECT_TRUE(fs::exists(Folder() / "vex-rf-0000000009.msg"));
    EXPECT_TRUE(host_.rescanned().empty());
    auto again = Make();
    EXPECT_FALSE(fs::exists(Folder() / "vex-rf-0000000009.msg"));
}

TEST_F(Store, CancelWakesItsWaiterAndLeavesTheOthersWaitingForTheirRescan) {
    // With a time limit of two minutes, message 1 is due at minute 2 and message 2, stored a
    // minute later, at minute 3.
    auto store = Make(2);
    ASSERT_TRUE(store->Store({1, nullptr, nullptr}, Message("one")));
    now_ += kMinute;
    ASSERT_TRUE(store->Store({2, nullptr, nullptr}, Message("two")));
    auto first = std::async(std::launch::async, [&] { store->Wait(1); });
    auto second = std::async(std::launch::async, [&] { store->Wait(2); });
    // Gives both threads time to block in Wait, so that Cancel really has a waiter to wake.
    Settle();
    store->Cancel(1);
    EXPECT_EQ(first.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_FALSE(fs::exists(Folder() / "vex-rf-0000000001.msg"));
    Settle();
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // The clock is now at minute 3, past both due times, yet only message 2 is rescanned because
    // message 1 was cancelled.
    now_ += 2 * kMinute;
    EXPECT_EQ(second.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    const auto rescanned = host_.rescanned();
    ASSERT_EQ(rescanned.size(), 1u);
    EXPECT_EQ(rescanned[0].scan_id, 2u);
    // Ids the store does not hold must return at once and not block.
    store->Wait(12345);
    store->Cancel(12345);
}

TEST_F(Store, AHugeTtlDoesNotWrapRoundToDueNow) {
    // 40,000,000 minutes are 2,400,000,000 seconds, more than a signed 32-bit number can hold.
    // Wrapped round, that would be negative and the message due at once. In units of 100 ns it is
    // 24,000,000,000,000,000, which fits in 64 bits.
    auto store = Make(40'000'000);
    ASSERT_TRUE(store->Store({3, nullptr, nullptr}, Message("later")));
    now_ += 60 * kMinute;
    Settle();
    EXPECT_TRUE(host_.rescanned().empty());
    EXPECT_TRUE(fs::exists(Folder() / "vex-rf-0000000003.msg"));
}

}  // namespace
