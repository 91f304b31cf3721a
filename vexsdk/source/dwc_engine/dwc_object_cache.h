#pragma once

// The store of cloud objects that the SDK offers the cloud-client facade: byte keys, a time to live
// per entry in whole seconds and a size limit, with the job that drops expired entries.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include <boost/intrusive/set.hpp>

#include "cloud_client/dwc_client.h"
#include "oxa/rtl/module_lock.h"
#include "oxa/rtl/object.h"

namespace vexsdk {

// Unix time in whole seconds; replaceable so that expiry can be shown without waiting.
using SecondsClock = std::function<int64_t()>;
int64_t WallClockSeconds();

class DwcObjectCache final : public dwc::CacheIface {
public:
    // Charged per entry on top of its key (up to a multiple of 4) and value.
    static constexpr uint64_t kEntryOverhead = 88;

    DwcObjectCache(oxa::IServiceLocator* locator, uint64_t limit, SecondsClock clock = WallClockSeconds);

    uint32_t AddRef() override { return references_.fetch_add(1) + 1; }
    uint32_t Release() override;
    oxa::result_t QueryInterface(oxa::iid_t id, void** out) override;

    oxa::result_t Store(const uint8_t* key, size_t key_size, const uint8_t* value, size_t value_size,
                        const uint32_t* ttl_seconds) override;
    oxa::result_t Retrieve(const uint8_t* key, size_t key_size, oxa::vector_t<uint8_t>* value) override;
    oxa::result_t Delete(const uint8_t* key, size_t key_size) override;

    // Entries whose expiry second has passed, removed; their number.
    uint64_t RemoveExpired();

    uint64_t entry_count() const;
    uint64_t bytes_used() const;

    static uint64_t Charge(size_t key_size, size_t value_size);

private:
    using KeyHook = boost::intrusive::set_member_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>>;
    struct Entry {
        KeyHook by_key;
        KeyHook by_expiry;
        uint64_t key_size;
        uint64_t value_size;
        int64_t expiry;
        const uint8_t* key() const { return reinterpret_cast<const uint8_t*>(this + 1); }
        uint8_t* value() { return reinterpret_cast<uint8_t*>(this + 1) + ((key_size + 3) & ~uint64_t{3}); }
        uint64_t charge() const { return Charge(key_size, value_size); }
    };
    struct KeyView {
        const uint8_t* bytes;
        size_t size;
    };
    struct KeyLess {
        bool operator()(const Entry& a, const Entry& b) const;
        bool operator()(const KeyView& a, const Entry& b) const;
        bool operator()(const Entry& a, const KeyView& b) const;
    };
    struct ExpiryLess {
        bool operator()(const Entry& a, const Entry& b) const { return a.expiry < b.expiry; }
    };
    using KeyOrder = boost::intrusive::set<
        Entry, boost::intrusive::member_hook<Entry, KeyHook, &Entry::by_key>, boost::intrusive::compare<KeyLess>>;
    // Equal times go after the ones already there, so eviction takes the oldest first.
    using ExpiryOrder =
        boost::intrusive::multiset<Entry, boost::intrusive::member_hook<Entry, KeyHook, &Entry::by_expiry>,
                                   boost::intrusive::compare<ExpiryLess>>;

    ~DwcObjectCache();
    void Drop(Entry& entry);
    void Trace(int32_t level, const char* text, const uint8_t* key, size_t key_size);

    oxa::detail::ObjectModuleAutoLock live_;
    oxa::RefPtr<oxa::IServiceLocator> locator_;
    std::atomic<uint32_t> references_{0};
    const uint64_t limit_;
    SecondsClock clock_;
    uint64_t entries_ = 0;
    uint64_t used_ = 0;
    KeyOrder by_key_;
    ExpiryOrder by_expiry_;
    mutable std::recursive_mutex mutex_;
};

// The periodic job that drops expired entries of the cache (none: it does nothing).
class DwcCacheCleaner final : public oxa::IRunnable {
public:
    DwcCacheCleaner(oxa::IServiceLocator* locator, DwcObjectCache* cache);

    uint32_t AddRef() override { return references_.fetch_add(1) + 1; }
    uint32_t Release() override;
    oxa::result_t QueryInterface(oxa::iid_t id, void** out) override;
    void Run() override;

private:
    ~DwcCacheCleaner() = default;

    oxa::detail::ObjectModuleAutoLock live_;
    std::atomic<uint32_t> references_{0};
    oxa::RefPtr<DwcObjectCache> cache_;
    oxa::RefPtr<oxa::IServiceLocator> locator_;
};

}  // namespace vexsdk
