/*
 * Holds messages back on disk for a set time and then scans them again, delivering the late result
 * to the handler of the original scan. Store writes a file and queues an entry; a background
 * thread wakes periodically, rescans the entries that are due through its host, then removes file
 * and entry. Cancel and Wait calls meet that thread on one mutex, which guards list, index and
 * usage, and on a condition signalled when entries leave. QuarantineStore is the host: it runs the
 * scanner and clears the table of asynchronous scans. Entries live in memory only, so files found
 * at start-up are deleted.
 */
#include "quarantine.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/regex.hpp>

#include "antispam_engine/engine_paths.h"
#include "antispam_engine/lantrel.h"
#include "common/host_info.h"
#include "oem/helpers/qv_sdk/to_string.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/result_description.h"
#include "oxa/rtl/trace.h"
#include "scanner.h"
#include "sdk/check_result.h"

namespace vexsdk {
namespace {

constexpr char kPrefix[] = "Reputation Filtering: ";
constexpr oxa::result_t kIoError = static_cast<oxa::result_t>(0xA0100002);
// Ticks are 100 ns long, so a minute is 600,000,000 of them. A 50-minute hold is 30,000,000,000
// ticks, already too large for 32 bits.
constexpr int64_t kTicksPerMinute = 60LL * 10'000'000;
constexpr size_t kInitialBuckets = 16;

int64_t WallClockTicks() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Seconds and nanoseconds are brought to the same unit: 1.5 s gives 10,000,000 + 5,000,000.
    return static_cast<int64_t>(now.tv_sec) * 10'000'000 + now.tv_nsec / 100;
}

std::string Join(const std::string& first, const std::string& second) {
    if (first.empty() || first.back() == '/')
        return first + second;
    return first + "/" + second;
}

std::string Without(const std::string& text, const char* removed) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // strchr also finds the terminating zero of its string, so without the second test zero
        // bytes would be dropped from the text.
        if (std::strchr(removed, c) == nullptr || c == '\0')
            out += c;
    }
    return out;
}

// Empty when there is no address or it can't be formatted; Serialize then writes an empty line,
// which Load skips.
std::string AddressText(const MessageData& envelope) {
    char text[65];
    const std::vector<uint8_t> bytes = envelope.NetworkBytes();
    if (envelope.family == 4 && ::inet_ntop(AF_INET, bytes.data(), text, sizeof text))
        return text;
    if (envelope.family == 6 && ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text))
        return text;
    return {};
}

void SetAddress(const std::string& text, MessageData* envelope) {
    uint8_t address[16] = {};
    // A group of an IPv6 address has at most four digits, so a colon shows up within the first
    // five characters, while dotted IPv4 text has none.
    const bool six = text.substr(0, 6).find(':') != std::string::npos;
    // Text that doesn't parse leaves the envelope's address and family as they were.
    if (::inet_pton(six ? AF_INET6 : AF_INET, text.c_str(), address) != 1)
        return;
    if (six)
        envelope->SetIp6(address);
    else
        envelope->SetIp4(address);
}

std::string CodeForm(oxa::result_t code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", static_cast<uint32_t>(code));
    return std::string(hex) + " (" + ToU8(oxa::GetResultCodeDescription(code)) + ")";
}

}  // namespace

Quarantine::Quarantine(oxa::IServiceLocator* locator, QuarantineHost* host, const std::string& working_dir,
                       QuarantineSettings settings)
    : locator_(locator),
      tracer_(oxa::GetTracer(locator)),
      host_(host),
      settings_(std::move(settings)),
      directory_(Join(working_dir, "quarantine")),
      buckets_(kInitialBuckets),
      index_(std::make_unique<Index>(Index::bucket_traits(buckets_.data(), buckets_.size()))) {
    if (!settings_.clock)
        settings_.clock = WallClockTicks;
    // The order matters: the folder must exist before it is read, and old files must be gone
    // before the thread starts and the first message can be stored, since both use the same name
    // pattern.
    CreateDirectory(directory_);
    RemoveOldFiles();
    thread_.Start(this, &Quarantine::ThreadLoop);
}

Quarantine::~Quarantine() {
    try {
        {
            // Set under the mutex the thread waits with; otherwise the thread could test the flag,
            // miss the notification and sleep out its whole period.
            std::lock_guard lock(stop_mutex_);
            stopping_ = true;
        }
        stop_.notify_all();
        // Joined before the list is emptied, because the thread may still be using an entry. Files
        // of entries dropped below stay on disk until the next start sweeps them.
        thread_.Join();
    } catch (const std::exception&) {
        oxa::TraceCurrentException(tracer(), 300, "Error in Reputation Filtering destructor: ");
    }
    std::lock_guard lock(mutex_);
    while (!list_.empty())
        Erase(&list_.front());
}

bool Quarantine::IsStoreFileName(const std::string& name) {
    // Prefix and suffix take 7 + 4 characters, so more than 11 demands at least one between them:
    // vex-rf-1.msg matches, vex-rf-.msg does not.
    return name.size() > 11 && name.compare(0, 7, "vex-rf-") == 0 && name.compare(name.size() - 4, 4, ".msg") == 0;
}

std::string Quarantine::FileName(uint64_t scan_id) const {
    char name[48];
    // Padded to at least ten digits, so scan 42 becomes vex-rf-0000000042.msg. The longest 64-bit
    // number has 20 digits, which makes 31 characters and fits the buffer.
    std::snprintf(name, sizeof name, "vex-rf-%010llu.msg", static_cast<unsigned long long>(scan_id));
    return Join(directory_, name);
}

uint64_t Quarantine::usage() const {
    std::lock_guard lock(mutex_);
    return usage_;
}

// Six lines come first: address, client name, HELO name, sender, recipients and MD5; the content
// follows unchanged. Load reads by position, so line breaks are taken out of the fields, and
// semicolons out of each recipient because they separate the list. Recipients "a;b" and "c" are
// written as "ab;c".
std::string Quarantine::Serialize(const ScanMessageInfo& message) {
    const MessageData& envelope = message.envelope;
    std::string recipients;
    for (size_t i = 0; i < envelope.recipients.size(); ++i) {
        if (i)
            recipients += ';';
        recipients += Without(envelope.recipients[i], ";\r\n");
    }
    std::string out = AddressText(envelope) + "\n" + Without(envelope.client_name, "\r\n") + "\n" +
                      Without(envelope.helo_name, "\r\n") + "\n" + Without(envelope.mail_from, "\r\n") + "\n" +
                      recipients + "\n" + message.md5 + "\n";
    return out + message.content;
}

void Quarantine::Load(uint64_t scan_id, ScanMessageInfo* message) const {
    const std::string path = FileName(scan_id);
    std::ifstream file(path, std::ios::binary);
    std::ostringstream copy;
    // Copying nothing also sets the stream's fail state, so an empty file is an error here;
    // Serialize never produces one.
    if (!file || !(copy << file.rdbuf()))
        throw oxa::ResultCodeException(__FILE__, __LINE__, kIoError) << kPrefix << "error reading file: '"
                                                                     << path.c_str() << "'";
    std::istringstream in(copy.str());
    std::string line;
    std::getline(in, line);
    MessageData& envelope = message->envelope;
    if (!line.empty())
        SetAddress(line, &envelope);
    std::getline(in, envelope.client_name);
    std::getline(in, envelope.helo_name);
    std::getline(in, envelope.mail_from);
    std::getline(in, line);
    envelope.recipients.clear();
    if (!line.empty()) {
        static const boost::regex kSeparator(";");
        // The -1 selects the pieces between matches, not the matches, so "a;b" yields "a" and "b".
        envelope.recipients.assign(boost::sregex_token_iterator(line.begin(), line.end(), kSeparator, -1),
                                   boost::sregex_token_iterator());
    }
    std::getline(in, message->md5);
    // Takes everything after the sixth line, line breaks and zero bytes included.
    message->content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (qv_sdk::ComputeMd5Hex(message->content) != message->md5)
        throw oxa::ResultCodeException(__FILE__, __LINE__, kIoError)
            << kPrefix << "error reading file: '" << path.c_str()
            << "': resulting body md5 does not match, file is corrupted";
}

// Returns false when the message doesn't fit the limit, and throws when the file can't be written;
// in both cases no entry is added. The lock is held across the write, so two callers can't both
// pass the size check on the same free space. The scan id must not be one still held, as its file
// would be overwritten.
bool Quarantine::Store(const HeldScan& scan, const ScanMessageInfo& message) {
    std::lock_guard lock(mutex_);
    const int64_t ttl = settings_.message_ttl_minutes;
    const int64_t now = settings_.clock();
    const std::string bytes = Serialize(message);
    const uint64_t size = bytes.size();
    // Widened before multiplying, since 4096 MiB is 2^32 bytes and no longer fits 32 bits.
    // Reaching the limit exactly is allowed: with 1 MiB and 1048000 bytes used, 576 more fit and
    // 577 don't.
    if (uint64_t{settings_.storage_limit_mib} * 1048576 < usage_ + size) {
        TraceText(tracer(), 500,
                  std::string(kPrefix) + "storage size limit reached (" + std::to_string(settings_.storage_limit_mib) +
                      " MB) when trying to save file of size " + std::to_string(size) + " B");
        return false;
    }
    const std::string path = FileName(scan.scan_id);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed before the check, so that an error while flushing the last buffered bytes is noticed
    // as well.
    file.close();
    if (!file)
        throw oxa::ResultCodeException(__FILE__, __LINE__, kIoError) << kPrefix << "error writing file: '"
                                                                     << path.c_str() << "'";
    usage_ += size;
    TraceText(tracer(), 700,
              std::string(kPrefix) + "stored file: '" + path + "' of size " + std::to_string(size) +
                  " B; storage usage is now " + std::to_string(usage_ / 1024) + " KB");
    auto entry = std::make_unique<Entry>();
    entry->scan = scan;
    entry->size = size;
    // In 64 bits: a TTL of tens of millions of minutes must not wrap round to "due now".
    entry->due = now + ttl * kTicksPerMinute;
    // From here on the containers link the entry without owning it, and Erase is what deletes it.
    Add(entry.release());
    return true;
}

Quarantine::Entry* Quarantine::Find(uint64_t scan_id) {
    const auto found = index_->find(scan_id);
    return found == index_->end() ? nullptr : &*found;
}

// Keeps at least one bucket per entry: with 16 buckets, the seventeenth entry doubles them to 32.
// The index must move to the new array while the old one still exists. Swapping the vectors then
// exchanges their buffers without moving the buckets, so the index's pointer stays valid and the
// old array is freed on leaving the block.
void Quarantine::Add(Entry* entry) {
    if (index_->size() + 1 > buckets_.size()) {
        std::vector<Index::bucket_type> larger(buckets_.size() * 2);
        index_->rehash(Index::bucket_traits(larger.data(), larger.size()));
        buckets_.swap(larger);
    }
    // Appended at the back, so the list runs in order of storing; ProcessDue looks at the front
    // only and relies on that being the earliest due.
    list_.push_back(*entry);
    index_->insert(*entry);
}

void Quarantine::RemoveFile(Entry& entry) {
    const std::string path = FileName(entry.scan.scan_id);
    if (::unlink(path.c_str()) != 0) {
        TraceText(tracer(), 300,
                  std::string(kPrefix) + "error removing quarantined file '" + path +
                      "': " + CodeForm(oxa::ErrnoToPlatformResult(errno)));
        // The file still takes up space, so its size stays counted in usage_. Callers erase the
        // entry all the same.
        return;
    }
    usage_ -= entry.size;
}

// Needs mutex_ held and leaves the entry destroyed. The entry carries its own links, so it has to
// leave index and list before the delete. Waiters aren't woken here; that is up to the caller.
void Quarantine::Erase(Entry* entry) {
    host_->Forget(entry->scan.scan_id);
    index_->erase(entry->scan.scan_id);
    list_.erase(list_.iterator_to(*entry));
    delete entry;
}

// A folder that can't be opened makes the constructor fail, before the thread exists. Names that
// don't match the pattern are left alone.
void Quarantine::RemoveOldFiles() {
    try {
        DIR* dir = ::opendir(directory_.c_str());
        if (dir == nullptr)
            throw oxa::CheckResultFailedException(__FILE__, __LINE__, oxa::ErrnoToPlatformResult(errno))
                << "error opening storage dir '" << directory_.c_str() << "'";
        std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
        while (const dirent* item = ::readdir(dir)) {
            if (!IsStoreFileName(item->d_name))
                continue;
            const std::string path = Join(directory_, item->d_name);
            if (::unlink(path.c_str()) != 0) {
                // Left in place (a folder of that name, say): the store starts without it.
                TraceText(tracer(), 300,
                          std::string(kPrefix) + "error removing old quarantined file: '" + path + "': " +
                              CodeForm(oxa::ErrnoToPlatformResult(errno)));
                continue;
            }
            TraceText(tracer(), 800, "Removed old quarantined file: '" + path + "'");
        }
    } catch (const std::exception&) {
        oxa::TraceCurrentException(
            tracer(), 300, (std::string(kPrefix) + "Error reading storage directory '" + directory_ + "': ").c_str());
        throw;
    }
}

void Quarantine::ThreadLoop() {
    try {
        for (;;) {
            std::unique_lock lock(stop_mutex_);
            // The predicate is tested before sleeping and after each wake-up, so an earlier stop
            // or a spurious wake-up is handled. True means stop, false means the period has
            // passed.
            if (stop_.wait_for(lock, std::chrono::milliseconds(settings_.wake_period_ms), [this] { return stopping_; }))
                return;
            // Released before the work, so the destructor can set the flag while a long rescan is
            // running.
            lock.unlock();
            ProcessDue();
        }
    } catch (const std::exception&) {
        oxa::TraceCurrentException(tracer(), 300, "Error in Reputation Filtering thread: ");
    }
}

void Quarantine::ProcessDue() {
    // Read once, so messages that fall due during this pass wait for the next one.
    const int64_t now = settings_.clock();
    std::unique_lock lock(mutex_);
    while (!list_.empty() && now >= list_.front().due) {
        Entry& entry = list_.front();
        // The mark keeps the reference valid while the lock is open: Cancel and CancelAll pass
        // over marked entries, and only this thread erases them. New messages join at the back and
        // don't disturb it.
        entry.rescanning = true;
        lock.unlock();
        Rescan(entry);
        lock.lock();
        // Only now, because Rescan reads the message back from this file.
        RemoveFile(entry);
        Erase(&entry);
        left_.notify_all();
    }
}

// Runs without mutex_, so storing and cancelling go on during a scan. If reading or scanning
// throws, the host is called with a null message and the error's code, so the handler can still be
// given a result.
void Quarantine::Rescan(Entry& entry) {
    const HeldScan scan = entry.scan;
    try {
        ScanMessageInfo message;
        Load(scan.scan_id, &message);
        TraceText(tracer(), 700,
                  std::string(kPrefix) + "rescanning message for Async scan #" + std::to_string(scan.scan_id) +
                      ", md5=" + message.md5);
        host_->Rescan(scan, &message, 0);
    } catch (const std::exception&) {
        const std::string prefix = std::string(kPrefix) + "error rechecking message from Async scan #" +
                                   std::to_string(scan.scan_id) + ": ";
        const oxa::result_t code = oxa::TraceCurrentException(tracer(), 300, prefix.c_str());
        host_->Rescan(scan, nullptr, code);
    }
}

// Returns at once for an unknown id. A rescan in progress isn't interrupted but waited for, so
// this must not be called for an id from within that id's own rescan. The entry is looked up again
// after each wait, because it may have been deleted meanwhile.
void Quarantine::Cancel(uint64_t scan_id) {
    std::unique_lock lock(mutex_);
    while (Entry* entry = Find(scan_id)) {
        if (entry->rescanning) {
            left_.wait(lock);
            continue;
        }
        RemoveFile(*entry);
        Erase(entry);
        left_.notify_all();
        return;
    }
}

void Quarantine::CancelAll(bool remove_files) {
    std::unique_lock lock(mutex_);
    for (auto it = list_.begin(); it != list_.end();) {
        // The iterator moves on first, since Erase destroys the element it would otherwise stand
        // on.
        Entry& entry = *it++;
        if (entry.rescanning)
            continue;
        // Without removal, the files and their share of usage_ remain.
        if (remove_files)
            RemoveFile(entry);
        Erase(&entry);
    }
    left_.notify_all();
    // Waits for the entries skipped above. The lock is open during the wait, so a message stored
    // meanwhile prolongs it.
    left_.wait(lock, [this] { return index_->empty(); });
}

void Quarantine::Wait(uint64_t scan_id) {
    std::unique_lock lock(mutex_);
    // Only signals the end of the hold: it is reached after a rescan and after a cancel alike, and
    // at once for an id that isn't held.
    left_.wait(lock, [&] { return Find(scan_id) == nullptr; });
}

void Quarantine::WaitAll() {
    std::unique_lock lock(mutex_);
    left_.wait(lock, [this] { return index_->empty(); });
}

}  // namespace vexsdk

namespace vexsdk {

namespace {

std::mutex g_seams_mutex;
std::function<int64_t()> g_clock;
uint32_t g_wake_period_ms = 0;

QuarantineSettings WithSeams(QuarantineSettings settings) {
    std::lock_guard lock(g_seams_mutex);
    // The wake period is replaced only together with the clock; set without a clock, it has no
    // effect.
    if (g_clock) {
        settings.clock = g_clock;
        settings.wake_period_ms = g_wake_period_ms;
    }
    return settings;
}

}  // namespace

// Takes effect for stores created afterwards, as the values are copied during construction. An
// empty clock restores the ordinary settings.
void QuarantineStore::SetSeams(std::function<int64_t()> clock, uint32_t wake_period_ms) {
    std::lock_guard lock(g_seams_mutex);
    g_clock = std::move(clock);
    g_wake_period_ms = wake_period_ms;
}

// Building quarantine_ starts the thread that calls back into this object, so tracer_ and scanner_
// have to be initialised before it.
QuarantineStore::QuarantineStore(oxa::IServiceLocator* locator, Scanner* scanner, const std::string& working_dir,
                                 QuarantineSettings settings)
    : tracer_(oxa::GetTracer(locator)),
      scanner_(scanner),
      quarantine_(locator, this, working_dir, WithSeams(std::move(settings))) {}

bool QuarantineStore::Store(uint64_t scan_id, const ScanMessageInfo& info, const ScanHandler& handler) {
    return quarantine_.Store({scan_id, handler}, info);
}

void QuarantineStore::Rescan(const HeldScan& scan, const ScanMessageInfo* message, oxa::result_t failure) {
    CheckResult result(CheckResult::kAsync);
    // Null means the message couldn't be read or scanned; the result then carries status 1 and the
    // failure translated to an API code.
    if (message != nullptr) {
        scanner_->Scan(*message, result);
    } else {
        result.status = 1;
        result.error = static_cast<uint32_t>(qv_sdk::ToApiResultCode(failure));
    }
    qv_sdk::DumpScanResult(scan.scan_id, tracer_.get(), result);
    DeliverAsyncScanResult(scan.handler, tracer_.get(), "Reputation Filtering", scan.scan_id, result);
}

void QuarantineStore::Forget(uint64_t scan_id) {
    AsyncScanTable& table = AsyncScanTable::Instance();
    // Erase calls this with the quarantine's mutex held, so the order is that mutex first, then
    // this lock. Code holding the table's lock must not call into the quarantine.
    std::lock_guard lock(table.lock);
    try {
        delete table.entries.Remove(scan_id);
    } catch (const XInvalidHandle&) {
    }
}

}  // namespace vexsdk
