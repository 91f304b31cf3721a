/*
 * Checks size accounting, eviction order, expiry and tracing of DwcObjectCache, and the
 * DwcCacheCleaner that purges it. The cache reads time through a callback, so tests move now_
 * forward by hand and never sleep. Put and Get wrap Store and Retrieve for string keys, and Traced
 * looks for an exact level and text among the lines of the tracer registered with the locator. An
 * expired entry can no longer be retrieved but keeps its place and bytes until it is evicted or
 * cleaned.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dwc_engine/dwc_object_cache.h"
#include "testing/oxa/recording_tracer.h"
#include "testing/oxa/test_locator.h"

namespace {

using vexsdk::DwcObjectCache;

class Cache : public ::testing::Test {
protected:
    Cache() { locator_.Provide(oxa::ITracer::iid, &tracer_); }

    // The clock callback captures the fixture, so a cache made here must not outlive the test.
    oxa::RefPtr<DwcObjectCache> Make(uint64_t limit) {
        return oxa::RefPtr<DwcObjectCache>(new DwcObjectCache(&locator_, limit, [this] { return now_; }));
    }
    static void Put(DwcObjectCache& cache, const std::string& key, size_t value_size, uint32_t ttl = 60) {
        const std::string value(value_size, 'v');
        cache.Store(reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                    reinterpret_cast<const uint8_t*>(value.data()), value.size(), &ttl);
    }
    // value is overwritten whatever the result, so check the returned code before trusting it.
    static oxa::result_t Get(DwcObjectCache& cache, const std::string& key, std::string* value = nullptr) {
        oxa::vector_t<uint8_t> out;
        const oxa::result_t rc = cache.Retrieve(reinterpret_cast<const uint8_t*>(key.data()), key.size(), &out);
        if (value)
            value->assign(out.begin(), out.end());
        return rc;
    }
    bool Traced(int32_t level, const std::string& text) const {
        for (const auto& line : tracer_.lines())
            if (line.level == level && line.text == text)
                return true;
        return false;
    }

    // Declared before locator_ and so destroyed after it, since the locator is given its address.
    vextest::oxa::RecordingTracer tracer_;
    vextest::oxa::TestServiceLocator locator_;
    int64_t now_ = 1'700'000'000;
};

// Also the answer for an entry that is still stored but has expired.
constexpr oxa::result_t kNotFound = static_cast<oxa::result_t>(0x8000004c);

TEST_F(Cache, AnEntryFillingTheLimitExactlyStaysUntilTheNextStore) {
    auto cache = Make(1000);
    Put(*cache, "0123456789", 900);  // 88 + 12 + 900
    EXPECT_EQ(cache->bytes_used(), 1000u);
    EXPECT_EQ(Get(*cache, "0123456789"), 0);
    // The cache is exactly full at 1000 bytes, which is allowed; even a one-byte value now needs
    // room, so the old entry goes.
    Put(*cache, "k", 1);
    EXPECT_EQ(Get(*cache, "0123456789"), kNotFound);
    EXPECT_EQ(cache->entry_count(), 1u);
    EXPECT_EQ(cache->bytes_used(), DwcObjectCache::Charge(1, 1));
}

TEST_F(Cache, EvictionTakesTheEarliestExpiryAndTheOlderOfEqualTimes) {
    // Room for exactly three entries with four-byte keys and values, so each further store evicts
    // one.
    auto cache = Make(3 * DwcObjectCache::Charge(4, 4));
    Put(*cache, "late", 4, 100);
    Put(*cache, "eqa1", 4, 50);
    Put(*cache, "eqa2", 4, 50);
    // The two ttl 50 entries expire first, and eqa1 was stored before eqa2, so eqa1 goes. The
    // oldest entry, late, stays because its expiry is later.
    Put(*cache, "next", 4, 100);
    EXPECT_EQ(Get(*cache, "eqa1"), kNotFound);
    EXPECT_EQ(Get(*cache, "eqa2"), 0);
    Put(*cache, "more", 4, 100);
    EXPECT_EQ(Get(*cache, "eqa2"), kNotFound);
    EXPECT_EQ(Get(*cache, "late"), 0);
}

TEST_F(Cache, AnEntryOverTheLimitEmptiesTheCacheAndIsStoredAnyway) {
    auto cache = Make(1000);
    Put(*cache, "a", 10);
    Put(*cache, "b", 10);
    // Evicting everything still does not make room, yet the entry is stored, so bytes_used may
    // exceed the limit.
    Put(*cache, "big", 2000);
    EXPECT_EQ(cache->entry_count(), 1u);
    EXPECT_EQ(cache->bytes_used(), DwcObjectCache::Charge(3, 2000));
    EXPECT_EQ(Get(*cache, "big"), 0);
}

TEST_F(Cache, ReplacingAKeyKeepsTheCountAndOtherEntriesAndChangesBytesByTheDifference) {
    auto cache = Make(100000);
    Put(*cache, "first", 10, 30);
    Put(*cache, "same", 10, 40);
    Put(*cache, "last", 10, 50);
    const uint64_t before = cache->bytes_used();
    Put(*cache, "same", 300, 40);
    EXPECT_EQ(cache->entry_count(), 3u);
    // The value grows from 10 to 300 bytes while the key's share stays the same, hence 290.
    EXPECT_EQ(cache->bytes_used(), before + 290);
    std::string value;
    EXPECT_EQ(Get(*cache, "same", &value), 0);
    EXPECT_EQ(value, std::string(300, 'v'));
    // After 31 seconds only first, with ttl 30, has expired; same has 9 seconds left and last has
    // 19.
    now_ += 31;
    EXPECT_EQ(cache->RemoveExpired(), 1u);
    EXPECT_EQ(Get(*cache, "last"), 0);
}

// One key is a prefix of the other, so a comparison that ignored the length would mix them up.
TEST_F(Cache, KeysDifferingOnlyInLengthAreTwoEntries) {
    auto cache = Make(100000);
    Put(*cache, "ab", 1);
    Put(*cache, "abc", 2);
    std::string value;
    EXPECT_EQ(Get(*cache, "ab", &value), 0);
    EXPECT_EQ(value, "v");
    EXPECT_EQ(Get(*cache, "abc", &value), 0);
    EXPECT_EQ(value, "vv");
    EXPECT_EQ(cache->entry_count(), 2u);
}

TEST_F(Cache, TtlZeroLastsTheCurrentSecondAndStaysStoredUntilCleaned) {
    auto cache = Make(100000);
    // The expiry equals the current second and still counts as valid; one second later the entry
    // is refused but remains in the count until the cleaner runs.
    Put(*cache, "\x01\xab", 3, 0);
    EXPECT_TRUE(Traced(700, "Object is stored to cache with ttl=0: 01ab"));
    EXPECT_EQ(Get(*cache, "\x01\xab"), 0);
    EXPECT_TRUE(Traced(700, "Object is retrieved from cache: 01ab"));
    ++now_;
    EXPECT_EQ(Get(*cache, "\x01\xab"), kNotFound);
    EXPECT_TRUE(Traced(700, "Object is missing from cache: 01ab"));
    EXPECT_EQ(cache->entry_count(), 1u);

    oxa::RefPtr<vexsdk::DwcCacheCleaner> cleaner(new vexsdk::DwcCacheCleaner(&locator_, cache.get()));
    cleaner->Run();
    EXPECT_TRUE(Traced(700, "1 expired dwc objects were evicted from cache"));
    EXPECT_EQ(cache->entry_count(), 0u);
    EXPECT_EQ(cache->bytes_used(), 0u);
    // With nothing left to remove, the message is traced at 800 instead of 700.
    cleaner->Run();
    EXPECT_TRUE(Traced(800, "No expired dwc objects were evicted from cache"));
}

TEST_F(Cache, RetrieveReplacesTheOutputAndDeleteIsNotOffered) {
    auto cache = Make(100000);
    Put(*cache, "k", 5);
    oxa::vector_t<uint8_t> out;
    // Twenty bytes of old content, more than the stored five, so appending or a partial overwrite
    // would show.
    out.append(uint8_t{'x'}, 20);
    ASSERT_EQ(cache->Retrieve(reinterpret_cast<const uint8_t*>("k"), 1, &out), 0);
    EXPECT_EQ(std::string(out.begin(), out.end()), "vvvvv");
    EXPECT_EQ(cache->Delete(nullptr, 0), static_cast<oxa::result_t>(0x80000043));
    EXPECT_TRUE(Traced(500, "Warning: unimplemented CacheIface::Delete is called by dwc engine"));
    void* other = nullptr;
    EXPECT_EQ(cache->QueryInterface(0x12345678, &other), oxa::result::InterfaceNotSupported);
}

TEST_F(Cache, TheCleanerWithoutCacheDoesNothingAndATracerlessRunStaysInside) {
    oxa::RefPtr<vexsdk::DwcCacheCleaner> idle(new vexsdk::DwcCacheCleaner(&locator_, nullptr));
    idle->Run();
    EXPECT_TRUE(tracer_.lines().empty());

    // This locator offers no tracer, and Run must keep that problem to itself.
    vextest::oxa::TestServiceLocator bare;
    oxa::RefPtr<DwcObjectCache> cache(new DwcObjectCache(&bare, 1000, [this] { return now_; }));
    oxa::RefPtr<vexsdk::DwcCacheCleaner> cleaner(new vexsdk::DwcCacheCleaner(&bare, cache.get()));
    EXPECT_NO_THROW(cleaner->Run());
}

}  // namespace
