/*
 * Keeps a base of messages as sorted sets of shingle hashes and finds the stored message that a
 * new one matches. A message is turned into one set per shingled part; adding files each set under
 * the message's key, while a lookup searches for each set and then looks for one id common to them
 * all. Both apply the age and count limits first. All work runs on the records in memory under one
 * reader-writer lock: Open fills them from a section of the storage file, and changes reach that
 * file when Close writes the section back. The public calls take the lock themselves, so none may
 * be called with it held.
 */
#include "LocalDb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "PQMShingles.h"
#include "content_entity.h"
#include "content_interpreter.h"

namespace vex_engine::local_db {

namespace {

constexpr uint32_t kPrepareForShingles = 79;
// The section's head: 8 bytes of last id and 4 bytes of record count. LoadSection and Close must
// agree on it.
constexpr size_t kHeadSize = 12;
// A key in the file is three 64-bit values, 3 * 8 = 24 bytes: id, time, counter.
constexpr size_t kKeySize = 24;

// Gives wall-clock time in microseconds: 2 s and 5 us become 2000005. On failure the output is
// left untouched, and Now falls back to the last time it read.
bool SystemClock(uint64_t* microseconds) {
    timeval now{};
    if (gettimeofday(&now, nullptr) != 0) return false;
    *microseconds = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec);
    return true;
}

// Copies the bytes instead of casting the pointer, because values in the section need not be
// aligned. After a first record with one key and one shingle (4 + 24 + 4 + 4 = 36 bytes) the
// second starts at 48, so its first 8-byte key id lies at 52.
template <class T>
T Load(const uint8_t* bytes) {
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// Appends the value in the machine's own byte order, and Load reads it back the same way. The
// width written is that of T, so a changed field type, or a dropped cast at a call in Close,
// changes the file's layout.
template <class T>
void Store(LocalDb::Array<uint8_t>& out, T value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof value);
}

// A scope of the base's lock.
class Locked {
public:
    Locked(RWLock& lock, bool write) : lock_(lock) { write ? lock_.WriteLock() : lock_.ReadLock(); }
    ~Locked() { lock_.Unlock(); }
    // A copy would unlock the same lock a second time.
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    RWLock& lock_;
};

// Whether the file holds no storage at all, as the storage judges its bytes: connecting the file
// reports every refusal alike, so a passing failure cannot be told from a foreign file by that.
bool HoldsNoStorage(const VEXAllocator* allocator, const char* path) {
    const int fd = open(path, O_RDONLY);
    if (fd < 0) return false;
    LocalDb::Array<char> bytes{LocalDb::Array<char>::allocator_type(allocator)};
    char buffer[65536];
    ssize_t n;
    try {
        while ((n = read(fd, buffer, sizeof buffer)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    } catch (const std::bad_alloc&) {
        // Running out of memory says nothing about the file, so the answer is false and the caller
        // leaves the file where it is.
        close(fd);
        return false;
    }
    close(fd);
    // A read that failed says nothing of what the file holds.
    if (n < 0) return false;
    fstorage* probe = fstorage_create(allocator);
    if (probe == nullptr) return false;
    const int rc = fstorage_connect_memory_shared(probe, bytes.data(), bytes.size(), nullptr);
    fstorage_destroy(probe);
    // From memory, a short read means bytes too few for a storage's header or table.
    return rc == FSTORAGE_ERROR_INVALID_FILE || rc == FSTORAGE_ERROR_READ;
}

}  // namespace

LocalDb::LocalDb(const VEXAllocator* allocator, dynamic_context_t* context)
    : AbstractInterfaceImpl(allocator, context),
      entries_(Array<InnerShingles>::allocator_type(allocator)),
      lock_(allocator),
      clock_(SystemClock) {}

// Close writes the base and, when that succeeds, leaves storage_ null. If the write failed the
// storage is still held and is released here, and the changes since Open are lost.
LocalDb::~LocalDb() {
    Close();
    if (storage_ != nullptr) fstorage_destroy(storage_);
}

// A count of 0 means no limit. A new limit removes nothing by itself; it is applied by the next
// ApplyLimits.
void LocalDb::SetMaxMimes(uint64_t count) {
    Locked locked(lock_, true);
    max_mimes_ = count;
}

// Key times are in microseconds, so the limit is kept in that unit: 3600 seconds become
// 3600000000. An age of 0 turns the limit off.
void LocalDb::SetMaxAge(uint64_t seconds) {
    Locked locked(lock_, true);
    max_age_us_ = seconds * 1000000u;
}

// Sets how alike a looked-up set must be to a stored one. Merging on add does not use it:
// AddOrMerge asks for 100 percent.
void LocalDb::SetMatchThreshold(uint32_t percent) {
    Locked locked(lock_, true);
    threshold_ = percent;
}

uint64_t LocalDb::Now() {
    uint64_t now = 0;
    if (clock_(&now)) {
        last_time_ = now;
        return now;
    }
    // The last time read keeps keys valid (a time of 0 would make them so no more).
    vex_log_error("VEXCheckMime: gettimeofday failed");
    return last_time_;
}

// Copies the hashes of each shingle array into a set of its own, so the result does not refer to
// the builder. Adding and looking up both come through here, which makes their numbers of sets
// comparable in FindMime. On an error the sets may be partly filled and must not be used.
int LocalDb::BuildShingleSets(ContentInterpreter* interpreter, Array<ShingleSet>* sets) {
    PQMShinglesBuilder builder(allocator_, context_);
    builder.SetContentInterpreter(interpreter);
    if (int rc = builder.PQMMakeShinglesFromMIME(0, -1); rc != VEX_OK) return rc;
    const ShinglesArr built = builder.GetShingles();
    try {
        for (size_t i = 0; i < built.mShinglesCount; ++i) {
            const shingles& made = built.mPqm2Shingles[i].shs;
            // Parts without shingles give no set. An empty one could never match in Search, and
            // would make every lookup of its message fail.
            if (made.num <= 0 || made.sarr == nullptr) continue;
            ShingleSet set{ShingleSet::allocator_type(allocator_)};
            for (int32_t k = 0; k < made.num; ++k) set.push_back(made.sarr[k].hv);
            sets->push_back(std::move(set));
        }
    } catch (const std::bad_alloc&) {
        return VEX_ERROR_NO_MEMORY;
    }
    return VEX_OK;
}

// Parses the raw message and prepares each entity before any shingles are built; the first entity
// that fails ends the work with its code. Exceptions from the interpreter are turned into return
// codes here, so callers have one way to handle errors.
int LocalDb::BuildShingleSetsFromMessage(const void* data, size_t size, Array<ShingleSet>* sets) {
    try {
        ContentInterpreter interpreter(allocator_, context_, nullptr);
        if (int rc = interpreter.put_data(static_cast<const char*>(data), size, true); rc != VEX_OK) return rc;
        for (ContentEntity* e = interpreter.GetRootEntity(); e != nullptr; e = interpreter.NextEntity(e))
            if (int rc = interpreter.PrepareEntity(e, kPrepareForShingles); rc != VEX_OK) return rc;
        return BuildShingleSets(&interpreter, sets);
    } catch (const VEXErrorException& e) {
        return e.code;
    } catch (const std::bad_alloc&) {
        return VEX_ERROR_NO_MEMORY;
    }
}

// Appends the indices of the records similar enough to the query. A record must pass two tests:
// its size must be close to the query's, and few enough query shingles may be missing from it. The
// indices hold only while the caller keeps the lock, since adding or removing records shifts them.
void LocalDb::Search(const ShingleSet& query, uint32_t threshold, Array<size_t>* candidates) const {
    const size_t n = query.size();
    // The cap keeps 100 - capped from wrapping below zero. The size test below uses the uncapped
    // value, so a threshold above 100 matches nothing.
    const uint32_t capped = threshold > 100 ? 100 : threshold;
    // The number of query shingles that may be missing, rounded down: at 80 percent it is 20 * 10
    // / 100 = 2 for 10 shingles and 1 for 7.
    const size_t allowed = static_cast<size_t>(100 - capped) * n / 100;
    // Stored shingles are sorted: with the query sorted once, each record's common shingles
    // (as a multiset) are counted in one walk, with nothing copied per record.
    ShingleSet sorted(query.begin(), query.end(), ShingleSet::allocator_type(allocator_));
    std::sort(sorted.begin(), sorted.end());
    for (size_t r = 0; r < entries_.size(); ++r) {
        const Array<uint32_t>& stored = entries_[r].shingles;
        const size_t e = stored.size();
        if (e == 0 || n == 0) continue;
        // The smaller size as a percentage of the larger. At a threshold of 80 a query of 10
        // shingles is compared with records of 8 to 12; 13 gives 76.9 and is skipped. Extra stored
        // shingles are limited by this test alone, as the walk below does not count them.
        const double ratio = static_cast<double>(std::min(e, n)) * 100.0 / static_cast<double>(std::max(e, n));
        if (static_cast<double>(threshold) > ratio) continue;
        size_t misses = 0;
        // For the query {1,2,2,5} and the stored {1,2,5,9}, 1 and the first 2 pair up, the second
        // 2 meets 5 and is a miss, and 5 pairs up: one miss. Once the stored side runs out, each
        // remaining query shingle is a miss.
        for (size_t i = 0, j = 0; i < n;) {
            if (j < e && stored[j] < sorted[i]) {
                ++j;
            } else if (j < e && stored[j] == sorted[i]) {
                ++i;
                ++j;
            } else {
                ++i;
                if (++misses > allowed) break;
            }
        }
        if (misses <= allowed) candidates->push_back(r);
    }
}

// Sets with the same shingles share one record, which lists the keys of the messages holding them.
// At threshold 100 no miss is allowed and the sizes must be equal, so only an identical multiset
// is found.
void LocalDb::AddOrMerge(const ShingleSet& set, const MimeKey& key) {
    Locked locked(lock_, true);
    Array<size_t> candidates{Array<size_t>::allocator_type(allocator_)};
    Search(set, 100, &candidates);
    if (!candidates.empty()) {
        InnerShingles& record = entries_[candidates.front()];
        // The same id and time mean that this message has already put an identical set here. A
        // message with two equal sets thus has one key with counter 2, and FindMime relies on that
        // sum.
        for (MimeKey& held : record.keys) {
            if (held.id == key.id && held.time == key.time) {
                ++held.counter;
                return;
            }
        }
        record.keys.push_back(key);
        return;
    }
    InnerShingles record(allocator_);
    record.keys.push_back(key);
    record.shingles.assign(set.begin(), set.end());
    // Search walks the stored shingles in ascending order and would miss matches in an unsorted
    // record.
    std::stable_sort(record.shingles.begin(), record.shingles.end());
    entries_.push_back(std::move(record));
}

// Drops messages that are too old and empties the base when it holds too many. The check runs
// under the read lock, so the write lock is taken only when a limit is reached. It locks by
// itself: callers must have released theirs.
int LocalDb::ApplyLimits() {
    uint64_t now = 0, oldest = 0, count = 0, max_age = 0, max_mimes = 0;
    {
        Locked locked(lock_, false);
        if (entries_.empty() || (max_age_us_ == 0 && max_mimes_ == 0)) return VEX_OK;
        now = Now();
        Array<uint64_t> ids{Array<uint64_t>::allocator_type(allocator_)};
        for (const InnerShingles& record : entries_)
            for (const MimeKey& key : record.keys) ids.push_back(key.id);
        // A message with several sets has its id in several records. Sorting brings equal ids
        // together, as std::unique needs, so messages are counted and not keys: ids 1, 2, 1 give
        // 2.
        std::sort(ids.begin(), ids.end());
        count = static_cast<uint64_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
        // Records and keys are appended as messages arrive, so the first key of the first record
        // is taken for the oldest instead of scanning them all.
        oldest = entries_.front().keys.empty() ? now : entries_.front().keys.front().time;
        max_age = max_age_us_;
        max_mimes = max_mimes_;
    }
    // Reaching the limit is enough. With a limit of 3 the third message is still stored, and the
    // next add or lookup that gets here empties the base.
    const bool too_many = max_mimes != 0 && count >= max_mimes;
    // A clock set back makes nothing older.
    auto age = [&](uint64_t time) { return now > time ? now - time : 0; };
    const bool too_old = max_age != 0 && age(oldest) >= max_age;
    if (!too_many && !too_old) return VEX_OK;
    Locked locked(lock_, true);
    // The lock was released since the check, so the limits are read again from the members.
    if (max_age_us_ != 0) {
        // After an erase the next element moves into the same index, so r and k advance only when
        // nothing was removed. A record left without keys goes too, since no message refers to it.
        for (size_t r = 0; r < entries_.size();) {
            Array<MimeKey>& keys = entries_[r].keys;
            for (size_t k = 0; k < keys.size();) {
                if (age(keys[k].time) > max_age_us_) {
                    vex_log_info("Removing oldest mime from base. Mime id = %llu.",
                                 static_cast<unsigned long long>(keys[k].id));
                    keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(k));
                } else {
                    ++k;
                }
            }
            if (keys.empty())
                entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(r));
            else
                ++r;
        }
    }
    if (max_mimes_ != 0 && count >= max_mimes_) {
        vex_log_info("Too many mimes in base. List will be cleared. Mimes in database:%d, mimes limit:%d",
                     static_cast<int>(count), static_cast<int>(max_mimes_));
        entries_.clear();
    }
    return VEX_OK;
}

// Stores the message and returns its new id. A message that gives no shingles is not an error: the
// result is VEX_OK with the id left at kNoMime.
int LocalDb::AddMime(const void* data, size_t size, uint64_t* id) {
    if (id != nullptr) *id = kNoMime;
    if (data == nullptr || size == 0) return VEX_ERROR_INVALID_ARGUMENT;
    try {
        Array<ShingleSet> sets{Array<ShingleSet>::allocator_type(allocator_)};
        if (int rc = BuildShingleSetsFromMessage(data, size, &sets); rc != VEX_OK) {
            vex_log_error("AddMimeToSearchStruct failed. Error code: %d", rc);
            return rc;
        }
        if (sets.empty()) return VEX_OK;
        MimeKey key{};
        {
            Locked locked(lock_, true);
            // The id grows before use, so the first message after opening an empty base gets 1.
            // All sets of the message share this one key, and its counter starts at 1 for the
            // first set filed.
            key = {++last_id_, Now(), 1};
        }
        // The limits come before the new sets are filed; the other way round, a full base would be
        // cleared together with the message just added.
        if (int rc = ApplyLimits(); rc != VEX_OK) return rc;
        for (const ShingleSet& set : sets) AddOrMerge(set, key);
        if (id != nullptr) *id = key.id;
        return VEX_OK;
    } catch (const std::bad_alloc&) {
        return VEX_ERROR_NO_MEMORY;
    }
}

int LocalDb::RemoveMime(uint64_t id) {
    Locked locked(lock_, true);
    return RemoveMimeUnlocked(id);
}

// The caller must hold the write lock. A message may have a key in several records, so all are
// visited; a record goes with its last key. An unknown id changes nothing and still returns
// VEX_OK.
int LocalDb::RemoveMimeUnlocked(uint64_t id) {
    for (size_t r = 0; r < entries_.size();) {
        Array<MimeKey>& keys = entries_[r].keys;
        auto found = std::find_if(keys.begin(), keys.end(), [&](const MimeKey& key) { return key.id == id; });
        if (found != keys.end() && keys.size() == 1) {
            entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(r));
            continue;
        }
        if (found != keys.end()) keys.erase(found);
        ++r;
    }
    return VEX_OK;
}

// Finds a message whose stored sets match all the given ones. VEX_OK with kNoMime means that none
// did; the first match in record order wins.
int LocalDb::FindMime(const Array<ShingleSet>& sets, uint64_t* id) {
    if (id != nullptr) *id = kNoMime;
    if (sets.empty()) return VEX_OK;
    // Runs before the read lock is taken, because it locks by itself and may need to write.
    if (int rc = ApplyLimits(); rc != VEX_OK) return rc;
    try {
        Locked locked(lock_, false);
        Array<Array<size_t>> candidates{Array<Array<size_t>>::allocator_type(allocator_)};
        for (const ShingleSet& set : sets) {
            Array<size_t> found{Array<size_t>::allocator_type(allocator_)};
            Search(set, threshold_, &found);
            // A message must match in all its sets, so one set without candidates settles the
            // answer.
            if (found.empty()) return VEX_OK;
            candidates.push_back(std::move(found));
        }
        // The candidate lists hold indices into entries_, which stay valid because the read lock
        // is held from Search to the end.
        auto holds = [&](size_t record, uint64_t key_id) {
            for (const MimeKey& key : entries_[record].keys)
                if (key.id == key_id) return true;
            return false;
        };
        // A match must have a key in some candidate of the first set, so only those keys are
        // tried; each is then looked for among the candidates of every other set.
        for (size_t record : candidates.front()) {
            for (const MimeKey& key : entries_[record].keys) {
                bool everywhere = true;
                for (size_t s = 1; s < candidates.size() && everywhere; ++s)
                    everywhere = std::any_of(candidates[s].begin(), candidates[s].end(),
                                             [&](size_t other) { return holds(other, key.id); });
                if (!everywhere) continue;
                // The message's sets must all be there: its counters over the base add up to them.
                uint64_t sum = 0;
                for (const InnerShingles& any : entries_) {
                    for (const MimeKey& held : any.keys) {
                        if (held.id == key.id) {
                            sum += held.counter;
                            break;
                        }
                    }
                }
                // This refuses a stored message with more or fewer sets than the one looked up. If
                // it was stored with three sets, two of them equal, its counters are 2 and 1, and
                // only a message of three sets can match.
                if (sum == sets.size()) {
                    if (id != nullptr) *id = key.id;
                    return VEX_OK;
                }
            }
        }
        return VEX_OK;
    } catch (const std::bad_alloc&) {
        return VEX_ERROR_NO_MEMORY;
    }
}

int LocalDb::CheckMime(const void* data, size_t size, uint64_t* id) {
    if (id != nullptr) *id = kNoMime;
    if (data == nullptr || size == 0) return VEX_ERROR_INVALID_ARGUMENT;
    {
        Locked locked(lock_, false);
        // An empty base matches nothing, so the cost of parsing the message is saved. The lock is
        // released before FindMime, which takes it again.
        if (entries_.empty()) return VEX_OK;
    }
    try {
        Array<ShingleSet> sets{Array<ShingleSet>::allocator_type(allocator_)};
        if (int rc = BuildShingleSetsFromMessage(data, size, &sets); rc != VEX_OK) {
            vex_log_error("AddMimeToSearchStruct failed. Error code: %d", rc);
            return rc;
        }
        return FindMime(sets, id);
    } catch (const std::bad_alloc&) {
        return VEX_ERROR_NO_MEMORY;
    }
}

// Works like CheckMime on an interpreter the caller has already filled. It does not call
// PrepareEntity itself, unlike the path from raw data.
int LocalDb::CheckMimeEntities(ContentInterpreter* interpreter, uint64_t* id) {
    if (id != nullptr) *id = kNoMime;
    {
        Locked locked(lock_, false);
        if (entries_.empty()) return VEX_OK;
    }
    try {
        Array<ShingleSet> sets{Array<ShingleSet>::allocator_type(allocator_)};
        if (int rc = BuildShingleSets(interpreter, &sets); rc != VEX_OK) {
            vex_log_error("AddMimeToSearchStruct failed. Error code: %d", rc);
            return rc;
        }
        return FindMime(sets, id);
    } catch (const std::bad_alloc&) {
        return VEX_ERROR_NO_MEMORY;
    }
}

// Connects storage_ to the file at path. storage_ may be replaced here, and is null on return if a
// new one could not be made, so Open checks it before destroying it.
int LocalDb::ConnectStorage(const char* path) {
    struct stat info{};
    const bool exists = stat(path, &info) == 0;
    // A missing file is made; an existing one is opened as it is, never truncated.
    int rc = connect_(storage_, path, exists ? O_RDWR : O_RDWR | O_CREAT, 0644, FSTORAGE_MODE_WRITE, nullptr);
    if (rc == FSTORAGE_OK) return VEX_OK;
    // A file that opens for reading and writing yet holds no storage is kept aside, so that
    // nothing the host had is lost, and replaced by an empty base; any other failure may pass,
    // so the file is left as it is.
    const int probe = exists ? open(path, O_RDWR) : -1;
    if (probe >= 0) close(probe);
    if (probe >= 0 && HoldsNoStorage(allocator_, path)) {
        const std::string aside = std::string(path) + ".damaged";
        vex_log_error("Local base %s is not a base file; moved to %s", path, aside.c_str());
        if (std::rename(path, aside.c_str()) == 0) {
            // The retry starts from a fresh storage object and not from the one whose connect
            // failed.
            fstorage_destroy(storage_);
            storage_ = fstorage_create(allocator_);
            if (storage_ == nullptr) return VEX_ERROR_NO_MEMORY;
            rc = connect_(storage_, path, O_RDWR | O_CREAT | O_TRUNC, 0644, FSTORAGE_MODE_WRITE, nullptr);
            if (rc == FSTORAGE_OK) return VEX_OK;
        }
    }
    vex_log_error("Error while opening base. Path:%s. Error:%d(%hs)", path, fstorage_get_last_error(storage_),
                  fstorage_strerror(storage_));
    return VEX_ERROR_BASE_READ;
}

// Reads the layout Close writes: the head, then for each record a key count, the keys, a shingle
// count and the shingles. Records before a bad one are kept. The caller holds the write lock and
// has emptied entries_.
void LocalDb::LoadSection(const uint8_t* bytes, uint64_t size) {
    if (size < 8) return;
    last_id_ = Load<uint64_t>(bytes);
    // A section of 8 to 12 bytes has no records but still gives the last id, so new ids continue
    // from it.
    if (size <= kHeadSize) return;
    const uint32_t records = Load<uint32_t>(bytes + 8);
    uint64_t at = kHeadSize;
    for (uint32_t r = 0; r < records && at < size; ++r) {
        // Every count is checked against what is left before it sizes anything.
        const uint64_t left = size - at;
        const uint32_t keys = left >= 4 ? Load<uint32_t>(bytes + at) : 0;
        // The order matters: each test makes sure that the next subtraction cannot wrap. With 36
        // bytes left, (36 - 4) / 24 allows one key, and 36 - 4 - 24 = 8 leaves room for the 4-byte
        // shingle count.
        if (left < 4 || (left - 4) / kKeySize < keys || left - 4 - keys * kKeySize < 4) {
            vex_log_error("Local base %s: record %u does not fit its section; the rest is dropped", path_.c_str(), r);
            return;
        }
        const uint64_t after_keys = at + 4 + keys * kKeySize;
        const uint32_t count = Load<uint32_t>(bytes + after_keys);
        // The check above left at least 4 bytes after the keys, so this cannot wrap. In a 48-byte
        // section with one key, after_keys is 12 + 4 + 24 = 40, and (48 - 40 - 4) / 4 allows one
        // shingle.
        if ((size - after_keys - 4) / 4 < count) {
            vex_log_error("Local base %s: record %u does not fit its section; the rest is dropped", path_.c_str(), r);
            return;
        }
        InnerShingles record(allocator_);
        for (uint32_t k = 0; k < keys; ++k) {
            const uint8_t* key = bytes + at + 4 + k * kKeySize;
            record.keys.push_back({Load<uint64_t>(key), Load<uint64_t>(key + 8), Load<uint64_t>(key + 16)});
        }
        // The shingles are not sorted again: Search relies on the order AddOrMerge gave them
        // before they were written.
        for (uint32_t s = 0; s < count; ++s) record.shingles.push_back(Load<uint32_t>(bytes + after_keys + 4 + 4 * s));
        entries_.push_back(std::move(record));
        at = after_keys + 4 + uint64_t{count} * 4;
    }
}

int LocalDb::Open(const char* path) {
    if (path == nullptr) return VEX_ERROR_INVALID_ARGUMENT;
    if (storage_ != nullptr) {
        // An open base is saved first, before the lock is taken, since Close takes it too. If
        // saving fails, the old base stays open with its records.
        if (int rc = Close(); rc != VEX_OK) {
            vex_log_error("Error while closing base. Filepath: %s", path_.c_str());
            return rc;
        }
    }
    Locked locked(lock_, true);
    try {
        // A reopened base holds what its file holds, not that twice.
        entries_.clear();
        last_id_ = 0;
        storage_ = fstorage_create(allocator_);
        if (storage_ == nullptr) return VEX_ERROR_NO_MEMORY;
        if (int rc = ConnectStorage(path); rc != VEX_OK) {
            if (storage_ != nullptr) fstorage_destroy(storage_);
            storage_ = nullptr;
            return rc;
        }
        section_ = fstorage_get_section(storage_, kLocalBaseSection);
        if (section_ == nullptr) {
            vex_log_error("No section with id = %u", kLocalBaseSection);
            fstorage_destroy(storage_);
            storage_ = nullptr;
            return VEX_ERROR_BASE_READ;
        }
        path_ = path;
        // A newly made file has an empty section, which leaves the base with no records and a last
        // id of 0.
        const uint64_t size = fstorage_section_get_size(section_);
        if (size > 0) {
            const auto* bytes = static_cast<const uint8_t*>(fstorage_section_get_data(section_));
            if (bytes != nullptr) LoadSection(bytes, size);
        }
        return VEX_OK;
    } catch (const std::bad_alloc&) {
        return VEX_ERROR_NO_MEMORY;
    }
}

// Writes the whole base as one section and releases the storage. The records stay in memory and
// can still be searched. On failure storage_ is kept, so Close can be called again.
int LocalDb::Close() {
    Locked locked(lock_, true);
    if (storage_ == nullptr) return VEX_OK;
    try {
        Array<uint8_t> data{Array<uint8_t>::allocator_type(allocator_)};
        Store(data, last_id_);
        Store(data, static_cast<uint32_t>(entries_.size()));
        for (const InnerShingles& record : entries_) {
            Store(data, static_cast<uint32_t>(record.keys.size()));
            for (const MimeKey& key : record.keys) {
                Store(data, key.id);
                Store(data, key.time);
                Store(data, key.counter);
            }
            Store(data, static_cast<uint32_t>(record.shingles.size()));
            for (uint32_t shingle : record.shingles) Store(data, shingle);
        }
        // The section must be set before the append writes it out; if setting fails, nothing is
        // appended. The storage is destroyed only after both succeed, because the error text below
        // is read from it.
        if (fstorage_section_set_data(section_, data.data(), data.size()) == FSTORAGE_OK &&
            fstorage_append(storage_) == FSTORAGE_OK) {
            fstorage_destroy(storage_);
            storage_ = nullptr;
            section_ = nullptr;
            return VEX_OK;
        }
    } catch (const std::bad_alloc&) {
        vex_log_error("Error while closing base. Path:%s. Error:%d(%hs)", path_.c_str(), VEX_ERROR_NO_MEMORY,
                      "no memory for the section");
        return VEX_ERROR_BASE_WRITE;
    }
    vex_log_error("Error while closing base. Path:%s. Error:%d(%hs)", path_.c_str(), fstorage_get_last_error(storage_),
                  fstorage_strerror(storage_));
    return VEX_ERROR_BASE_WRITE;
}

}  // namespace vex_engine::local_db
