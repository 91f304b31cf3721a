#pragma once

// One direction of the DNS cache: entries by key (text and variant flag) and by expiry, holding
// remembered answers, remembered failures and queries somebody is running. Every operation runs
// wholly under the table's lock; a clock or memory failure leaves as an exception.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "cache_clock.h"
#include "hostlookup/IResolveObserver.h"
#include "oxa/rtl/result.h"

namespace netweave::dns {

inline constexpr uint64_t kDefaultLifetime = 6000000000;  // 600 s, for a lifetime of 0
inline constexpr uint32_t kCounterWrap = 65536;
inline constexpr size_t kPurgeLimit = 20;

template <typename KeyText, typename ResultList>
class DnsCacheTable {
public:
    enum Flags : uint8_t { kInProgress = 0x01, kFailed = 0x02, kVariant = 0x04 };

    // 0 with the cached results in `out`; NotMatched when the caller must resolve (a temporary
    // entry now stands for the query); NotFound for a remembered failure; Locked while another
    // caller resolves the key.
    oxa::result_t FindEntryOrInsertTemporary(const KeyText& text, const hostlookup::CacheRequest& request,
                                             uint64_t lifetime, ResultList* out) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        const uint64_t now = CacheNow();
        const auto it = keys_.find(Key{text, request.variant != 0});
        if (it != keys_.end()) {
            Entry& entry = *it->second;
            if (entry.expiry <= now) return MarkInProgress(entry, lifetime, now);
            if (entry.flags & kInProgress) return oxa::result::Locked;
            if (Insufficient(entry, request.maxCount)) return MarkInProgress(entry, lifetime, now);
            if (entry.flags & kFailed) return oxa::result::NotFound;
            CopyOut(entry, out);
            return oxa::result::NoError;
        }
        if (capacity_ != 0) {
            while (!expiries_.empty() && keys_.size() >= capacity_) Remove(*expiries_.begin()->second);
        }
        typename KeyIndex::node_type node;
        if (!expiries_.empty() && expiries_.begin()->second->expiry <= now) {
            Entry* reused = expiries_.begin()->second;
            expiries_.erase(reused->position);
            node = keys_.extract(keys_.find(*reused->key));
            node.key() = Key{text, request.variant != 0};
            reused->results.clear();
        } else {
            node = NewNode(text, request.variant != 0);
        }
        Entry& entry = *node.mapped();
        entry.key = &node.key();  // a node keeps its place in memory through extraction
        entry.flags = kInProgress | (request.variant != 0 ? kVariant : 0);
        entry.maxCount = request.maxCount;
        for (size_t purged = 0; purged < kPurgeLimit && !expiries_.empty() && expiries_.begin()->second->expiry <= now;
             ++purged) {
            Remove(*expiries_.begin()->second);
        }
        Stamp(entry, lifetime, now);
        keys_.insert(std::move(node));
        return oxa::result::NotMatched;
    }

    // 0 with the cached results; NotFound when absent, expired or failed; Locked while resolving.
    oxa::result_t FindEntry(const KeyText& text, const hostlookup::CacheRequest& request, ResultList* out) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        const uint64_t now = CacheNow();
        const auto it = keys_.find(Key{text, request.variant != 0});
        if (it == keys_.end() || it->second->expiry <= now) return oxa::result::NotFound;
        Entry& entry = *it->second;
        if (entry.flags & kInProgress) return oxa::result::Locked;
        if (entry.flags & kFailed) return oxa::result::NotFound;
        CopyOut(entry, out);
        return oxa::result::NoError;
    }

    // An outcome for a key that is no longer held (evicted, cleared) is dropped.
    void RecordSuccess(const KeyText& text, const hostlookup::CacheRequest& request, const ResultList& results,
                       uint64_t lifetime) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        const auto it = keys_.find(Key{text, request.variant != 0});
        if (it == keys_.end()) return;
        Entry& entry = *it->second;
        ResultList copy(results);
        const uint64_t now = CacheNow();
        entry.results.swap(copy);
        entry.flags &= static_cast<uint8_t>(~(kInProgress | kFailed));
        expiries_.erase(entry.position);
        Stamp(entry, lifetime, now);
    }

    void RecordFailure(const KeyText& text, const hostlookup::CacheRequest& request, uint64_t lifetime) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        const auto it = keys_.find(Key{text, request.variant != 0});
        if (it == keys_.end()) return;
        Entry& entry = *it->second;
        const uint64_t now = CacheNow();
        entry.flags = static_cast<uint8_t>((entry.flags & ~kInProgress) | kFailed);
        expiries_.erase(entry.position);
        Stamp(entry, lifetime, now);
    }

    // Lowering the capacity removes the earliest-expiring entries at once; raising it or setting
    // 0 removes nothing.
    void SetCapacity(uint32_t capacity) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (capacity != 0 && capacity < capacity_) {
            while (keys_.size() > capacity) Remove(*expiries_.begin()->second);
        }
        capacity_ = capacity;
    }

    void Clear() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        expiries_.clear();
        keys_.clear();
    }

    size_t size() const {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return keys_.size();
    }
    uint32_t counter() const {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return counter_;
    }
    void set_counter_for_testing(uint32_t value) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        counter_ = value;
    }

private:
    // Texts compare unit by unit as unsigned values, letter case included.
    struct Key {
        KeyText text;
        bool variant;
        bool operator<(const Key& other) const {
            using Unit = std::make_unsigned_t<typename KeyText::value_type>;
            const auto less = [](auto a, auto b) { return static_cast<Unit>(a) < static_cast<Unit>(b); };
            if (variant != other.variant) return variant < other.variant;
            return std::lexicographical_compare(text.begin(), text.end(), other.text.begin(), other.text.end(), less);
        }
    };
    struct Entry;
    using KeyIndex = std::map<Key, std::unique_ptr<Entry>>;
    using ExpiryIndex = std::multimap<uint64_t, Entry*>;
    struct Entry {
        const Key* key = nullptr;
        ResultList results;
        uint8_t flags = 0;
        uint32_t maxCount = 0;
        uint64_t expiry = 0;
        typename ExpiryIndex::iterator position;
    };

    // An earlier resolution cut at its own limit cannot serve a request for more.
    static bool Insufficient(const Entry& entry, uint32_t wanted) {
        const uint32_t limit = entry.maxCount;
        return limit != 0 && (wanted == 0 || limit < wanted) && entry.results.size() == limit;
    }

    oxa::result_t MarkInProgress(Entry& entry, uint64_t lifetime, uint64_t now) {
        entry.flags = static_cast<uint8_t>((entry.flags & ~kFailed) | kInProgress);
        entry.results.clear();
        expiries_.erase(entry.position);
        Stamp(entry, lifetime, now);
        return oxa::result::NotMatched;
    }

    void Stamp(Entry& entry, uint64_t lifetime, uint64_t now) {
        const uint32_t c = counter_;
        counter_ = c == kCounterWrap ? 0 : c + 1;
        entry.expiry = now + (lifetime != 0 ? lifetime : kDefaultLifetime) + c;
        entry.position = expiries_.emplace(entry.expiry, &entry);
    }

    void Remove(Entry& entry) {
        expiries_.erase(entry.position);
        keys_.erase(keys_.find(*entry.key));
    }

    typename KeyIndex::node_type NewNode(const KeyText& text, bool variant) {
        KeyIndex scratch;
        scratch.emplace(Key{text, variant}, std::make_unique<Entry>());
        return scratch.extract(scratch.begin());
    }

    static void CopyOut(const Entry& entry, ResultList* out) {
        ResultList copy(entry.results);
        out->swap(copy);
    }

    mutable std::recursive_mutex mutex_;
    uint32_t capacity_ = 0;
    uint32_t counter_ = 0;
    KeyIndex keys_;
    ExpiryIndex expiries_;
};

using ForwardTable = DnsCacheTable<oxa::u16string_t, hostlookup::AddressList>;
using ReverseTable = DnsCacheTable<oxa::string_t, hostlookup::NameList>;

}  // namespace netweave::dns
