// The DNS cache's tables over a clock the test moves.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache_table.h"
#include "testing/netweave/host.h"

namespace netweave::dns {
namespace {

using hostlookup::AddressList;
using hostlookup::CacheRequest;
using hostlookup::NameList;
using vextest::netweave::Addresses;
using vextest::netweave::Texts;

constexpr oxa::result_t kHit = oxa::result::NoError;
constexpr oxa::result_t kResolve = oxa::result::NotMatched;
// One code covers a recorded failure, an expired entry and a key the table does not hold, so a
// test that expects it needs other evidence of which it was.
constexpr oxa::result_t kFailed = oxa::result::NotFound;
constexpr oxa::result_t kInProgress = oxa::result::Locked;
constexpr uint64_t kStart = 133000000000000000;
// In the clock's unit, where 600 s is 6000000000, so a lifetime of 1000 is a tenth of a
// millisecond.
constexpr uint64_t kLife = 1000;

uint64_t g_now = kStart;

class CacheTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock is a global that outlives the fixture, while each test gets a new table;
        // without this reset a test would start at the time the previous one left.
        g_now = kStart;
        SetCacheClockForTesting([] { return g_now; });
    }
    void TearDown() override { SetCacheClockForTesting(nullptr); }

    oxa::result_t Ask(const char16_t* name, uint32_t maxCount = 0, uint8_t variant = 0) {
        // The marker shows whether a lookup replaced the caller's list or left it alone.
        out = Addresses({"stale"});
        return table.FindEntryOrInsertTemporary(oxa::u16string_t(name), CacheRequest{maxCount, variant, 0}, kLife,
                                                &out);
    }
    oxa::result_t Find(const char16_t* name, uint8_t variant = 0) {
        out = Addresses({"stale"});
        return table.FindEntry(oxa::u16string_t(name), CacheRequest{0, variant, 0}, &out);
    }
    void Succeed(const char16_t* name, const AddressList& list, uint32_t maxCount = 0, uint8_t variant = 0,
                 uint64_t lifetime = kLife) {
        table.RecordSuccess(oxa::u16string_t(name), CacheRequest{maxCount, variant, 0}, list, lifetime);
    }
    // Keys k0, k1, ... each succeeded; key i expires i ticks after key 0 (plus the counter).
    void Fill(int count, const char* prefix = "k") {
        // A failed assertion here only leaves Fill, not the calling test. The names must not be
        // live in the table, or Ask would not answer kResolve.
        for (int i = 0; i < count; ++i) {
            const std::u16string name = Name(prefix, i);
            ASSERT_EQ(Ask(name.c_str()), kResolve);
            Succeed(name.c_str(), Addresses({"192.0.2.1"}));
            ++g_now;
        }
    }
    static std::u16string Name(const char* prefix, int i) {
        std::u16string name(prefix, prefix + std::char_traits<char>::length(prefix));
        for (char c : std::to_string(i)) name.push_back(static_cast<char16_t>(c));
        return name;
    }

    ForwardTable table;
    AddressList out;
};

TEST_F(CacheTableTest, ATemporaryEntryWaitsForItsOutcome) {
    EXPECT_EQ(Ask(u"a.test"), kResolve);
    EXPECT_EQ(Ask(u"a.test"), kInProgress);
    EXPECT_EQ(Find(u"a.test"), kInProgress);
    Succeed(u"a.test", Addresses({"192.0.2.1", "192.0.2.2"}));
    EXPECT_EQ(Ask(u"a.test"), kHit);
    EXPECT_EQ(Texts(out), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));  // the caller's list replaced
    // The failure overwrites a success that is still live, so the latest outcome counts.
    table.RecordFailure(oxa::u16string_t(u"a.test"), CacheRequest{}, kLife);
    EXPECT_EQ(Ask(u"a.test"), kFailed);
    EXPECT_EQ(Find(u"a.test"), kFailed);
    EXPECT_EQ(Texts(out), std::vector<std::string>{"stale"});  // a failure copies nothing out

    // The extra 100 ticks cover the counter value that is added to the lifetime in the expiry
    // time.
    g_now += kLife + 100;  // the failure expires: the first asker resolves again, the next one waits
    // A plain Find inserts nothing for an expired entry, so the Ask below is still the first
    // asker.
    EXPECT_EQ(Find(u"a.test"), kFailed);
    EXPECT_EQ(Ask(u"a.test"), kResolve);
    EXPECT_EQ(Ask(u"a.test"), kInProgress);
}

TEST_F(CacheTableTest, AListCutAtItsLimitServesNoLargerRequest) {
    ASSERT_EQ(Ask(u"one.test", 1), kResolve);
    Succeed(u"one.test", Addresses({"192.0.2.1"}), 1);
    const struct {
        uint32_t wanted;
        oxa::result_t expected;
    } rows[] = {{1, kHit}, {2, kResolve}, {0, kResolve}};
    for (const auto& row : rows) {
        EXPECT_EQ(Ask(u"one.test", row.wanted), row.expected) << row.wanted;
        // Each kResolve left a temporary entry, which would answer the next row with kInProgress
        // if no outcome were recorded. After the row that wants 2, the entry holds one address
        // under its first limit of 1, so it still counts as cut and the unlimited row resolves
        // again.
        if (row.expected == kResolve) Succeed(u"one.test", Addresses({"192.0.2.1"}), row.wanted);
    }
    // The entry keeps its first limit; a resolution that found fewer than that serves everyone.
    ASSERT_EQ(Ask(u"one.test", 0), kResolve);
    Succeed(u"one.test", Addresses({"192.0.2.1", "192.0.2.2", "192.0.2.3"}), 0);
    EXPECT_EQ(Ask(u"one.test", 5), kHit);
    EXPECT_EQ(out.size(), 3u);

    ASSERT_EQ(Ask(u"all.test", 0), kResolve);
    Succeed(u"all.test", Addresses({"192.0.2.1", "192.0.2.2"}), 0);
    EXPECT_EQ(Ask(u"all.test", 1), kHit);
    EXPECT_EQ(out.size(), 2u);  // never cut to the asker's count
}

TEST_F(CacheTableTest, CapacityEvictsTheEarliestExpiringEntries) {
    table.SetCapacity(1);
    ASSERT_EQ(Ask(u"first.test"), kResolve);
    ASSERT_EQ(Ask(u"second.test"), kResolve);  // evicts the temporary first entry
    // A success for an evicted key is dropped: the table holds only second.test afterwards.
    Succeed(u"first.test", Addresses({"192.0.2.1"}));
    EXPECT_EQ(Find(u"first.test"), kFailed);
    EXPECT_EQ(table.size(), 1u);
    table.Clear();

    table.SetCapacity(10);
    Fill(5);
    // Five entries fit under 8, so nothing is evicted; the drop to 3 then removes two at once, k0
    // and k1, which expire first.
    table.SetCapacity(8);
    EXPECT_EQ(table.size(), 5u);
    table.SetCapacity(3);
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(Find(u"k0"), kFailed);
    EXPECT_EQ(Find(u"k1"), kFailed);
    EXPECT_EQ(Find(u"k2"), kHit);

    table.Clear();
    table.SetCapacity(0);
    Fill(5);
    table.SetCapacity(3);  // from no limit: nothing goes at once
    EXPECT_EQ(table.size(), 5u);
    // The limit takes effect with this insert: of six entries the three that expire first, k0 to
    // k2, go, and k3, k4 and new.test stay.
    ASSERT_EQ(Ask(u"new.test"), kResolve);
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(Find(u"k2"), kFailed);
    EXPECT_EQ(Find(u"k3"), kHit);
}

TEST_F(CacheTableTest, ANewKeyReusesOneExpiredEntryAndPurgesTwenty) {
    Fill(25);
    g_now += kLife + 100;
    ASSERT_EQ(Ask(u"new.test"), kResolve);
    EXPECT_EQ(table.size(), 5u);  // 1 reused, 20 purged, 4 left
    EXPECT_EQ(Find(u"k24"), kFailed);  // expired, found so on look-up
    EXPECT_EQ(Find(u"new.test"), kInProgress);
    ASSERT_EQ(Ask(u"newer.test"), kResolve);
    EXPECT_EQ(table.size(), 2u);  // 1 reused, the other 3 purged
}

TEST_F(CacheTableTest, TheRollingCounterWrapsAfter65536) {
    // The counter runs from 0 through 65536 and then returns to 0, a cycle of 65537 values.
    table.set_counter_for_testing(65535);
    ASSERT_EQ(Ask(u"a.test"), kResolve);
    EXPECT_EQ(table.counter(), 65536u);
    ASSERT_EQ(Ask(u"b.test"), kResolve);
    EXPECT_EQ(table.counter(), 0u);
    // Lifetime 0 is 600 s, plus the counter value stamped: a.test got 65535, b.test 65536.
    Succeed(u"a.test", Addresses({"192.0.2.1"}), 0, 0, 0);
    g_now += 6000000000 + 0;
    // An entry counts as expired from the very tick of its expiry time on, here the recording time
    // + 6000000000 + 0; one tick earlier it is live.
    EXPECT_EQ(Find(u"a.test"), kFailed);  // stamped with counter 0, expired now
    g_now -= 1;
    // The hit after a failed look-up shows that Find leaves an expired entry in the table.
    EXPECT_EQ(Find(u"a.test"), kHit);
}

TEST_F(CacheTableTest, LetterCaseAndTheVariantMakeSeparateKeys) {
    ASSERT_EQ(Ask(u"Multi.TEST"), kResolve);
    Succeed(u"Multi.TEST", Addresses({"192.0.2.1"}));
    EXPECT_EQ(Ask(u"multi.test"), kResolve);
    EXPECT_EQ(table.size(), 2u);

    ReverseTable reverse;
    NameList names;
    const oxa::string_t address("192.0.2.9");
    ASSERT_EQ(reverse.FindEntryOrInsertTemporary(address, CacheRequest{0, 0, 0}, kLife, &names), kResolve);
    NameList found;
    found.push_back(oxa::u16string_t(u"b\u00fccher.test"));
    reverse.RecordSuccess(address, CacheRequest{0, 0, 0}, found, kLife);
    // Find must not create the entry for variant 1, or the next line would get kInProgress.
    EXPECT_EQ(reverse.FindEntry(address, CacheRequest{0, 1, 0}, &names), kFailed);
    EXPECT_EQ(reverse.FindEntryOrInsertTemporary(address, CacheRequest{0, 1, 0}, kLife, &names), kResolve);
    EXPECT_EQ(reverse.FindEntry(address, CacheRequest{0, 0, 0}, &names), kHit);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].str(), u"b\u00fccher.test");
}

}  // namespace
}  // namespace netweave::dns
