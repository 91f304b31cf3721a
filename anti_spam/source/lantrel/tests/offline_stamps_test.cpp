// The offline base time stamps the data manager keeps, and the configuration items it takes.

#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

#include "lantrel/OfflineStamps.h"
#include "testing/engine/counting_allocator.h"

namespace lantrel {
namespace {

// Registers base time stamps against a small limit and reads back which of them stay, then feeds
// configuration lists to ApplyProviderConfig and checks the limit and version that come out. Kept
// copies the stamps into a vector, so that contents and order are compared in one step.
std::vector<uint64_t> Kept(const OfflineStamps& stamps) { return {stamps.stamps().begin(), stamps.stamps().end()}; }

TEST(OfflineStamps, BeyondTheLimitTheOldestIsReleasedAndOlderStampsAreNotKept) {
    vextest::CountingAllocator alloc;
    OfflineStamps stamps(alloc);
    uint64_t released = 0;
    // With no configuration applied the third stamp already overflows, so the limit starts at two.
    // When 300 arrives, 100 goes out through the pointer.
    EXPECT_FALSE(stamps.Register(100, &released));
    EXPECT_FALSE(stamps.Register(200, &released));
    EXPECT_TRUE(stamps.Register(300, &released));
    EXPECT_EQ(released, 100u);
    EXPECT_EQ(Kept(stamps), (std::vector<uint64_t>{200, 300}));
    // 250 is newer than 200 but older than the newest stamp, and it is still not kept. Repeating
    // 300 releases nothing either.
    EXPECT_FALSE(stamps.Register(250, &released));
    EXPECT_FALSE(stamps.Register(300, &released));
    EXPECT_EQ(Kept(stamps), (std::vector<uint64_t>{200, 300}));
}

TEST(OfflineStamps, TheLastLimitAndVersionOfAConfigurationCountAndNoVersionMeansZero) {
    vextest::CountingAllocator alloc;
    dwc::ClientConfigList list(alloc);
    const auto add_limit = [&](uint32_t value) {
        dwc::ClientConfigItem& item = list.EmplaceBack(alloc);
        item.Select(7);
        *item.Get_Provider_OldestBigUpdate() = value;
    };
    // The limits 5 and 1 stand on both sides of the version item, so the last one must win across
    // items of another kind.
    add_limit(5);
    {
        dwc::ClientConfigItem& item = list.EmplaceBack(alloc);
        item.Select(dwc::ClientConfigItem::kEngineVersionWithBuild);
        *item.Get_EngineVersionWithBuild() = dwc::VersionInfoWithBuild(6, 1, 1, 28);
    }
    add_limit(1);
    OfflineStamps stamps(alloc);
    dwc::VersionInfoWithBuild version(1, 2, 3, 4);
    ApplyProviderConfig(list, stamps, version);
    EXPECT_EQ(stamps.limit(), 1u);
    EXPECT_EQ(version.VersionBuild, 28u);
    EXPECT_EQ(version.VersionMajor, 6u);

    // An empty list zeroes the version left by the first call, yet the limit of 1 stays.
    dwc::ClientConfigList without_version(alloc);
    ApplyProviderConfig(without_version, stamps, version);
    EXPECT_EQ(version.VersionMajor, 0u);
    EXPECT_EQ(version.VersionBuild, 0u);
    EXPECT_EQ(stamps.limit(), 1u);
}

}  // namespace
}  // namespace lantrel
