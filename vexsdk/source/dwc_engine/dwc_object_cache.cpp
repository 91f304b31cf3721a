#include "dwc_engine/dwc_object_cache.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "antispam_engine/lantrel.h"
#include "oem/helpers/qv_sdk/utils.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/trace.h"

namespace vexsdk {
namespace {

constexpr oxa::result_t kNotFound = static_cast<oxa::result_t>(0x8000004c);

// By the common prefix as unsigned bytes, then the shorter first.
bool KeyBefore(const uint8_t* a, size_t a_size, const uint8_t* b, size_t b_size) {
    const size_t common = a_size < b_size ? a_size : b_size;
    const int order = common == 0 ? 0 : std::memcmp(a, b, common);
    return order != 0 ? order < 0 : a_size < b_size;
}

}  // namespace

int64_t WallClockSeconds() {
    return static_cast<int64_t>(std::time(nullptr));
}

uint64_t DwcObjectCache::Charge(size_t key_size, size_t value_size) {
    return kEntryOverhead + ((static_cast<uint64_t>(key_size) + 3) & ~uint64_t{3}) + value_size;
}

bool DwcObjectCache::KeyLess::operator()(const Entry& a, const Entry& b) const {
    return KeyBefore(a.key(), a.key_size, b.key(), b.key_size);
}

bool DwcObjectCache::KeyLess::operator()(const KeyView& a, const Entry& b) const {
    return KeyBefore(a.bytes, a.size, b.key(), b.key_size);
}

bool DwcObjectCache::KeyLess::operator()(const Entry& a, const KeyView& b) const {
    return KeyBefore(a.key(), a.key_size, b.bytes, b.size);
}

DwcObjectCache::DwcObjectCache(oxa::IServiceLocator* locator, uint64_t limit, SecondsClock clock)
    : locator_(locator), limit_(limit), clock_(std::move(clock)) {}

DwcObjectCache::~DwcObjectCache() {
    by_expiry_.clear();
    by_key_.clear_and_dispose([](Entry* entry) {
        entry->~Entry();
        std::free(entry);
    });
}

uint32_t DwcObjectCache::Release() {
    const uint32_t left = references_.fetch_sub(1) - 1;
    if (left == 0)
        delete this;
    return left;
}

oxa::result_t DwcObjectCache::QueryInterface(oxa::iid_t id, void** out) {
    if (id != 0 && id != dwc::CacheIface::iid)
        return oxa::result::InterfaceNotSupported;
    *out = static_cast<dwc::CacheIface*>(this);
    AddRef();
    return oxa::result::NoError;
}

void DwcObjectCache::Drop(Entry& entry) {
    by_expiry_.erase(by_expiry_.iterator_to(entry));
    by_key_.erase(by_key_.iterator_to(entry));
    --entries_;
    used_ -= entry.charge();
    entry.~Entry();
    std::free(&entry);
}

void DwcObjectCache::Trace(int32_t level, const char* text, const uint8_t* key, size_t key_size) {
    TraceText(oxa::GetTracer(locator_.get()).get(), level, text + qv_sdk::ToHexString(key, key_size));
}

oxa::result_t DwcObjectCache::Store(const uint8_t* key, size_t key_size, const uint8_t* value, size_t value_size,
                                    const uint32_t* ttl_seconds) {
    const uint64_t padded_key = (static_cast<uint64_t>(key_size) + 3) & ~uint64_t{3};
    if (padded_key < key_size || value_size > SIZE_MAX - sizeof(Entry) - padded_key)
        throw std::bad_alloc();
    void* block = std::malloc(sizeof(Entry) + padded_key + value_size);
    if (block == nullptr)
        throw std::bad_alloc();
    std::lock_guard lock(mutex_);
    Entry* entry = new (block) Entry{{}, {}, key_size, value_size, clock_() + *ttl_seconds};
    if (key_size)
        std::memcpy(const_cast<uint8_t*>(entry->key()), key, key_size);
    if (value_size)
        std::memcpy(entry->value(), value, value_size);
    const uint64_t charge = entry->charge();
    while (used_ + charge > limit_ && !by_expiry_.empty())
        Drop(*by_expiry_.begin());
    KeyOrder::insert_commit_data commit;
    auto [existing, fresh] = by_key_.insert_check(*entry, KeyLess(), commit);
    if (fresh) {
        by_key_.insert_commit(*entry, commit);
        ++entries_;
    } else {
        Entry& old = *existing;
        by_expiry_.erase(by_expiry_.iterator_to(old));
        by_key_.replace_node(existing, *entry);
        used_ -= old.charge();
        old.~Entry();
        std::free(&old);
    }
    by_expiry_.insert(by_expiry_.end(), *entry);
    used_ += charge;
    Trace(700, ("Object is stored to cache with ttl=" + std::to_string(*ttl_seconds) + ": ").c_str(), key,
          key_size);
    return oxa::result::NoError;
}

oxa::result_t DwcObjectCache::Retrieve(const uint8_t* key, size_t key_size, oxa::vector_t<uint8_t>* value) {
    std::lock_guard lock(mutex_);
    const auto found = by_key_.find(KeyView{key, key_size}, KeyLess());
    if (found == by_key_.end() || found->expiry < clock_()) {
        Trace(700, "Object is missing from cache: ", key, key_size);
        return kNotFound;
    }
    value->clear();
    value->append(const_cast<Entry&>(*found).value(), found->value_size);
    Trace(700, "Object is retrieved from cache: ", key, key_size);
    return oxa::result::NoError;
}

oxa::result_t DwcObjectCache::Delete(const uint8_t*, size_t) {
    TraceText(oxa::GetTracer(locator_.get()).get(), 500,
              "Warning: unimplemented CacheIface::Delete is called by dwc engine");
    return oxa::result::NotImplemented;
}

uint64_t DwcObjectCache::RemoveExpired() {
    std::lock_guard lock(mutex_);
    const int64_t now = clock_();
    uint64_t removed = 0;
    while (!by_expiry_.empty() && by_expiry_.begin()->expiry < now) {
        Drop(*by_expiry_.begin());
        ++removed;
    }
    return removed;
}

uint64_t DwcObjectCache::entry_count() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

uint64_t DwcObjectCache::bytes_used() const {
    std::lock_guard lock(mutex_);
    return used_;
}

DwcCacheCleaner::DwcCacheCleaner(oxa::IServiceLocator* locator, DwcObjectCache* cache)
    : cache_(cache), locator_(locator) {}

uint32_t DwcCacheCleaner::Release() {
    const uint32_t left = references_.fetch_sub(1) - 1;
    if (left == 0)
        delete this;
    return left;
}

oxa::result_t DwcCacheCleaner::QueryInterface(oxa::iid_t id, void** out) {
    if (id != 0 && id != oxa::IRunnable::iid)
        return oxa::result::InterfaceNotSupported;
    *out = static_cast<oxa::IRunnable*>(this);
    AddRef();
    return oxa::result::NoError;
}

void DwcCacheCleaner::Run() {
    if (!cache_)
        return;
    try {
        const uint64_t removed = cache_->RemoveExpired();
        const oxa::RefPtr<oxa::ITracer> tracer = oxa::GetTracer(locator_.get());
        if (removed > 0)
            TraceText(tracer.get(), 700, std::to_string(removed) + " expired dwc objects were evicted from cache");
        else
            TraceText(tracer.get(), 800, "No expired dwc objects were evicted from cache");
    } catch (const std::exception&) {
        oxa::RefPtr<oxa::ITracer> tracer;
        if (locator_ && oxa::Succeeded(locator_->GetInterface(oxa::ITracer::iid, 0, tracer.OutVoid())))
            oxa::TraceCurrentException(tracer.get(), 300, "Error in cache clean task: ");
    }
}

}  // namespace vexsdk
