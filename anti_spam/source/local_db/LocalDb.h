#pragma once

// The local shingle base: messages the host adds, kept as sets of short text shingles in
// section 0x700000 of a storage file, and found again in later messages whose text parts carry
// the same shingles. One read-write lock guards everything: the check contexts search while the
// host adds and removes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "DIdavo/DynamicContext.h"
#include "DIdavo/RWLock.h"
#include "DIdavo/VEXAllocator.h"
#include "DIdavo/VexStdAllocator.h"
#include "fstorage.h"
#include "plugin/PluginInterface.h"

class ContentInterpreter;

namespace vex_engine::local_db {

inline constexpr uint32_t kLocalBaseSection = 0x700000;
inline constexpr uint64_t kNoMime = ~uint64_t{0};

class LocalDb : public AbstractInterfaceImpl {
public:
    // One message's share of a record: valid when all three are non-zero.
    struct MimeKey {
        uint64_t id;
        uint64_t time;     // microseconds since the epoch when it was added
        uint64_t counter;  // how many shingle sets of the message merged into the record
    };
    template <class T>
    using Array = std::vector<T, VexStdAllocator<T, ThrowBadAlloc>>;
    struct InnerShingles {
        explicit InnerShingles(const VEXAllocator* allocator) : keys(Array<MimeKey>::allocator_type(allocator)),
                                                                shingles(Array<uint32_t>::allocator_type(allocator)) {}
        Array<MimeKey> keys;
        Array<uint32_t> shingles;  // ascending
    };
    using ShingleSet = Array<uint32_t>;
    // Microseconds since the epoch; false when the clock cannot be read.
    using Clock = bool (*)(uint64_t* microseconds);
    // How the storage file is connected: fstorage_connect, or a failing one in tests.
    using Connector = decltype(&fstorage_connect);

    // Throws VEXErrorException (3) when the lock cannot be made.
    LocalDb(const VEXAllocator* allocator, dynamic_context_t* context);
    ~LocalDb() override;
    LocalDb(const LocalDb&) = delete;
    LocalDb& operator=(const LocalDb&) = delete;

    virtual void SetMaxMimes(uint64_t count);
    virtual uint64_t GetMaxMimes() const { return max_mimes_; }
    virtual void SetMaxAge(uint64_t seconds);
    virtual uint64_t GetMaxAge() const { return max_age_us_; }
    virtual void SetMatchThreshold(uint32_t percent);
    virtual uint32_t GetMatchThreshold() const { return threshold_; }
    // The id is kNoMime when nothing was stored; 1 for an empty message.
    virtual int AddMime(const void* data, size_t size, uint64_t* id);
    virtual int RemoveMime(uint64_t id);
    // The id is kNoMime when no stored message matches.
    virtual int CheckMime(const void* data, size_t size, uint64_t* id);
    virtual int CheckMimeEntities(ContentInterpreter* interpreter, uint64_t* id);
    virtual int Open(const char* path);
    virtual int Close();
    virtual int RemoveMimeUnlocked(uint64_t id);
    virtual int FindMime(const Array<ShingleSet>& sets, uint64_t* id);

    void SetClock(Clock clock) { clock_ = clock; }
    void SetConnector(Connector connector) { connect_ = connector; }
    // For the tests: what is held now.
    size_t RecordCount() const { return entries_.size(); }
    const InnerShingles& Record(size_t index) const { return entries_[index]; }
    uint64_t LastId() const { return last_id_; }

private:
    int BuildShingleSets(ContentInterpreter* interpreter, Array<ShingleSet>* sets);
    int BuildShingleSetsFromMessage(const void* data, size_t size, Array<ShingleSet>* sets);
    void Search(const ShingleSet& query, uint32_t threshold, Array<size_t>* candidates) const;
    void AddOrMerge(const ShingleSet& set, const MimeKey& key);
    int ApplyLimits();
    uint64_t Now();
    int ConnectStorage(const char* path);
    void LoadSection(const uint8_t* bytes, uint64_t size);

    Array<InnerShingles> entries_;
    RWLock lock_;
    uint32_t threshold_ = 100;
    uint64_t max_age_us_ = 0;
    uint64_t max_mimes_ = 0;
    std::string path_;
    fstorage* storage_ = nullptr;
    fstorage_section* section_ = nullptr;
    uint64_t last_id_ = 0;
    Clock clock_;
    Connector connect_ = fstorage_connect;
    uint64_t last_time_ = 1;
};

}  // namespace vex_engine::local_db
