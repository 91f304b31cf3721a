#pragma once

// The reputation-filtering store: holds back messages that a first asynchronous scan found clean
// but the anti-spam check wants to see again, one file each, and scans each again one message TTL
// later on its own thread, handing the final result to the scan's callback.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/intrusive/slist.hpp>
#include <boost/intrusive/unordered_set.hpp>

#include "async_scan.h"
#include "message.h"
#include "oem/helpers/qv_sdk/thread.h"
#include "oxa/rtl/object.h"

namespace vexsdk {

// Whose final result a held message is.
struct HeldScan {
    uint64_t scan_id = 0;
    ScanHandler handler;
};

// What the store needs of the engine.
class QuarantineHost {
public:
    virtual ~QuarantineHost() = default;
    // Scans the message again and delivers the result to the scan's callback. `message` null: it
    // could not be read; deliver ERROR with the API code of `failure`. May throw only before it
    // delivers.
    virtual void Rescan(const HeldScan& scan, const ScanMessageInfo* message, oxa::result_t failure) = 0;
    // Forgets the scan id in the table of asynchronous scans.
    virtual void Forget(uint64_t scan_id) = 0;
};

struct QuarantineSettings {
    int32_t message_ttl_minutes = 40;
    uint32_t storage_limit_mib = 100;
    // Seams: the real-time clock in 100-ns ticks since 1970, and the thread's wake period.
    std::function<int64_t()> clock;
    uint32_t wake_period_ms = 10000;
};

class Quarantine : oxa::NonCopyable {
public:
    // Creates "<working dir>/quarantine", removes the store's files an earlier run left there and
    // starts the rescan thread; throws when the folder cannot be made or opened, or the thread
    // not started.
    Quarantine(oxa::IServiceLocator* locator, QuarantineHost* host, const std::string& working_dir,
               QuarantineSettings settings);
    ~Quarantine();

    // False when the size limit refuses the message; throws when writing fails.
    bool Store(const HeldScan& scan, const ScanMessageInfo& message);
    // Drops a held message without a result (waits when it is being rescanned); an unknown id is
    // ignored.
    void Cancel(uint64_t scan_id);
    void CancelAll(bool remove_files);
    void Wait(uint64_t scan_id);
    void WaitAll();

    std::string FileName(uint64_t scan_id) const;
    const std::string& directory() const { return directory_; }
    uint64_t usage() const;

    static bool IsStoreFileName(const std::string& name);
    // The file's six header lines and content, and back; Load throws on a read failure or an MD5
    // that does not match the content.
    static std::string Serialize(const ScanMessageInfo& message);
    void Load(uint64_t scan_id, ScanMessageInfo* message) const;

private:
    using ListHook = boost::intrusive::slist_member_hook<>;
    using IndexHook = boost::intrusive::unordered_set_member_hook<>;
    struct Entry {
        ListHook next;
        IndexHook index;
        HeldScan scan;
        int64_t due = 0;
        uint64_t size = 0;
        bool rescanning = false;
    };
    struct EntryId {
        using type = uint64_t;
        const uint64_t& operator()(const Entry& e) const { return e.scan.scan_id; }
    };
    using List = boost::intrusive::slist<Entry, boost::intrusive::member_hook<Entry, ListHook, &Entry::next>,
                                         boost::intrusive::cache_last<true>>;
    using Index = boost::intrusive::unordered_set<
        Entry, boost::intrusive::member_hook<Entry, IndexHook, &Entry::index>, boost::intrusive::key_of_value<EntryId>,
        boost::intrusive::power_2_buckets<true>>;

    Entry* Find(uint64_t scan_id);
    void Add(Entry* entry);
    void RemoveFile(Entry& entry);
    void Erase(Entry* entry);
    void RemoveOldFiles();
    void ThreadLoop();
    void ProcessDue();
    void Rescan(Entry& entry);
    oxa::ITracer* tracer() const { return tracer_.get(); }

    oxa::RefPtr<oxa::IServiceLocator> locator_;
    oxa::RefPtr<oxa::ITracer> tracer_;
    QuarantineHost* host_;
    QuarantineSettings settings_;
    std::string directory_;
    mutable std::recursive_mutex mutex_;
    // Broadcast whenever an entry leaves, so every waiter looks at its own scan id again.
    std::condition_variable_any left_;
    List list_;
    std::vector<Index::bucket_type> buckets_;
    std::unique_ptr<Index> index_;
    uint64_t usage_ = 0;
    std::mutex stop_mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    qv_sdk::Thread thread_;
};

}  // namespace vexsdk

namespace vexsdk {

class Scanner;

// The store as the asynchronous scans meet it: a held message is scanned again by the engine's
// scanner and its result delivered as an asynchronous scan's.
class QuarantineStore final : public HeldScanStore, private QuarantineHost {
public:
    QuarantineStore(oxa::IServiceLocator* locator, Scanner* scanner, const std::string& working_dir,
                    QuarantineSettings settings);
    // A test seam: the clock and wake period of the stores made from now on (a null clock: the
    // real ones again).
    static void SetSeams(std::function<int64_t()> clock, uint32_t wake_period_ms);

    bool Store(uint64_t scan_id, const ScanMessageInfo& info, const ScanHandler& handler) override;
    void Wait(uint64_t scan_id) override { quarantine_.Wait(scan_id); }
    void Cancel(uint64_t scan_id) override { quarantine_.Cancel(scan_id); }
    void WaitAll() override { quarantine_.WaitAll(); }
    void CancelAll(bool remove_files) override { quarantine_.CancelAll(remove_files); }

private:
    void Rescan(const HeldScan& scan, const ScanMessageInfo* message, oxa::result_t failure) override;
    void Forget(uint64_t scan_id) override;

    oxa::RefPtr<oxa::ITracer> tracer_;
    Scanner* scanner_;
    // Last: its thread stops before the rest goes.
    Quarantine quarantine_;
};

}  // namespace vexsdk
