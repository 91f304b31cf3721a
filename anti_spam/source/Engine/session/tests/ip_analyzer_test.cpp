/*
 * Exercises the counter that decides from how often an address was seen whether it counts as
 * external, first directly from C++ and then through the Lua binding that rules call. The direct
 * tests fill an analyzer with AddNewIp or a stored array and check the threshold, the answers and
 * the size of the stored form. The Lua fixture creates a state, registers IpUtils and lets each
 * test create the analyzer, since what the script has defined by then selects the counting or the
 * disabled kind.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IpAnalyzer.h"
#include "LuaSession.h"
#include "lua_modules.h"
#include "testing/engine/counting_allocator.h"
#include "tolua/call.h"
#include "tolua/registration.h"

#include <lua.hpp>

namespace {

using IpAnalyzer::IIpAnalyzer;

VEXIPAddress Ip(uint32_t key) {
    return VEXIPAddress{static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16), static_cast<uint8_t>(key >> 8),
                        static_cast<uint8_t>(key), 0};
}

void Add(IIpAnalyzer& analyzer, uint32_t key, int times) {
    for (int i = 0; i < times; ++i) {
        ASSERT_EQ(analyzer.AddNewIp(Ip(key)), 0);
    }
}

TEST(IpAnalyzerTest, ThresholdFromTheCounts) {
    vextest::CountingAllocator alloc;
    IpAnalyzer::IpAnalyzer fresh(alloc);
    EXPECT_FALSE(fresh.IsExternal(Ip(1)));

    IpAnalyzer::IpAnalyzer analyzer(alloc);
    Add(analyzer, 1, 1);
    Add(analyzer, 2, 1);
    Add(analyzer, 3, 50);
    Add(analyzer, 4, 60);
    // 55 is the mean of the two large counts, 50 and 60; the mean of all four would be 28 and
    // would leave address 3 not external.
    EXPECT_EQ(analyzer.Threshold(), 55u);
    EXPECT_TRUE(analyzer.IsExternal(Ip(1)));
    EXPECT_TRUE(analyzer.IsExternal(Ip(2)));
    EXPECT_TRUE(analyzer.IsExternal(Ip(3)));
    EXPECT_FALSE(analyzer.IsExternal(Ip(4)));
    // An address that was never added has no count and falls below the threshold.
    EXPECT_TRUE(analyzer.IsExternal(Ip(99)));

    IpAnalyzer::IpAnalyzer equal(alloc);
    Add(equal, 1, 20);
    Add(equal, 2, 20);
    // With equal counts nothing stands out, so even address 3, which was never added, is not
    // external.
    EXPECT_FALSE(equal.IsExternal(Ip(1)));
    EXPECT_FALSE(equal.IsExternal(Ip(3)));

    // Counts stored across sessions: 32-bit sums would wrap and call C not external.
    IpAnalyzer::IpAnalyzer large(alloc);
    // The layout is a pair count followed by address and count pairs. The two large counts sum to
    // 6000000000, which would wrap to 1705032704 in 32 bits; half of that is below the third count
    // of 1000000000.
    const uint32_t stored[] = {3, 1, 3000000000u, 2, 3000000000u, 3, 1000000000u};
    ASSERT_EQ(large.Deserialize(stored, sizeof stored), sizeof stored);
    EXPECT_EQ(large.Threshold(), 3000000000u);
    EXPECT_FALSE(large.IsExternal(Ip(1)));
    EXPECT_FALSE(large.IsExternal(Ip(2)));
    EXPECT_TRUE(large.IsExternal(Ip(3)));
}

TEST(IpAnalyzerTest, MapIsHalvedPastItsLimit) {
    vextest::CountingAllocator alloc;
    IpAnalyzer::IpAnalyzer analyzer(alloc);
    for (uint32_t key = 0; key < IpAnalyzer::IpAnalyzer::kMaxMapSize; ++key) {
        Add(analyzer, key, key < 5000 ? 1 : 2);
    }
    EXPECT_EQ(analyzer.GetSerializedSize(), 4u + 8 * 10000);
    // The map is full at 10000 entries, so this call only makes room: it drops the 5000 addresses
    // seen once and returns 0 without storing the new address.
    EXPECT_EQ(analyzer.AddNewIp(Ip(0xFFFFFF)), 0);
    EXPECT_EQ(analyzer.Count(0xFFFFFF), 0u);
    EXPECT_EQ(analyzer.GetSerializedSize(), 4u + 8 * 5000);
    EXPECT_EQ(analyzer.Count(0), 0u);
    EXPECT_EQ(analyzer.Count(9999), 2u);

    IpAnalyzer::DisabledIpAnalyzer disabled;
    EXPECT_FALSE(disabled.IsExternal(Ip(1)));
    EXPECT_EQ(disabled.AddNewIp(Ip(1)), 0);
    EXPECT_EQ(disabled.GetSerializedSize(), 0u);
}

class IpAnalyzerLua : public ::testing::Test {
protected:
    void SetUp() override {
        holder_ = new LuaHolder(alloc_);
        L = holder_->GetState();
        luaL_openlibs(L);
        ASSERT_EQ(RunLuaRegistration(L, tolua_iputils_register, "iputils"), LUA_OK);
    }
    void TearDown() override {
        // The analyzer goes while the Lua state it was created on still exists, and the block
        // count means something only after both are gone.
        IpAnalyzer::DestroyIpAnalyzer(analyzer_, alloc_);
        delete holder_;
        EXPECT_EQ(alloc_.live_blocks(), 0u);
    }
    // Returns the error text, or an empty string on success. The error is popped so that the next
    // Run finds the stack as before; globals set by one Run stay for the next.
    std::string Run(const std::string& code) {
        if (luaL_loadstring(L, code.c_str()) != LUA_OK || CallLua(L, 0, 0) != LUA_OK) {
            std::string error = lua_tostring(L, -1);
            lua_pop(L, 1);
            return error;
        }
        return "";
    }

    vextest::CountingAllocator alloc_;
    LuaHolder* holder_ = nullptr;
    lua_State* L = nullptr;
    IIpAnalyzer* analyzer_ = nullptr;
};

TEST_F(IpAnalyzerLua, RulesAddAndAsk) {
    // Must run before CreateIpAnalyzer, which otherwise makes the disabled kind, as the next test
    // shows.
    ASSERT_EQ(Run("function IsIpAnalyzerEnabled() return true end"), "");
    ASSERT_EQ(IpAnalyzer::CreateIpAnalyzer(&analyzer_, L, alloc_, "IpAnalyzer"), 0);
    EXPECT_EQ(Run("local a = IpUtils.create_ip_v4() IpUtils.extract_ip_address('10.0.0.1', a) "
                  "local b = IpUtils.create_ip_v4() IpUtils.extract_ip_address('10.0.0.2', b) "
                  "for i = 1, 20 do assert(IpAnalyzer:AddNewIp(a) == 0) end "
                  "assert(IpAnalyzer:AddNewIp(b) == 0) "
                  "assert(IpAnalyzer:IsExternal(b) and not IpAnalyzer:IsExternal(a))"),
              "");
    // The cast holds only because the switch above selected the counting class.
    EXPECT_EQ(static_cast<IpAnalyzer::IpAnalyzer*>(analyzer_)->Count(0x0a000001), 20u);
    EXPECT_NE(Run("IpAnalyzer:AddNewIp(1)").find("error in function 'AddNewIp'"), std::string::npos);
    EXPECT_NE(Run("IpAnalyzer.IsExternal(nil, IpUtils.create_ip_v4())").find("invalid 'self' in function 'IsExternal'"),
              std::string::npos);
}

TEST_F(IpAnalyzerLua, DisabledWithoutTheRulesSwitch) {
    ASSERT_EQ(IpAnalyzer::CreateIpAnalyzer(&analyzer_, L, alloc_, "IpAnalyzer"), 0);
    EXPECT_EQ(Run("local a = IpUtils.create_ip_v4() assert(IpAnalyzer:AddNewIp(a) == 0) "
                  "assert(IpAnalyzer:IsExternal(a) == false)"),
              "");
    // The disabled analyzer accepted the address with 0 but kept nothing.
    EXPECT_FALSE(analyzer_->HasData());
}

}  // namespace
