/*
 * Loads an engine from a base file that carries a fake engine library, then checks what the load
 * hands out and what is left after freeing or failing. The load tests write the base into a
 * temporary directory and pass in a control block, which steers the fake library and records the
 * calls it gets. Leftovers are looked for in three places: the process's memory map, the
 * allocator's live blocks and the control block's live objects. The version queries are also tried
 * on a handle without an engine and on no handle at all.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "EngineBinding.h"
#include "VEXEngineCalls.h"
#include "fake_engine_fixture.h"
#include "testing/temp_dir.h"

namespace {

using Strings = std::vector<std::string>;

// Linux lists a process's mapped files in this pseudo-file, so a line naming the library means it
// is still loaded. This shows a missed unload that the allocator's counters cannot see.
bool FakeMapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("fake_engine.so") != std::string::npos)
            return true;
    }
    return false;
}

class DataBaseLoad : public wrappertest::FakeEngineTest {
protected:
    // Only writes the base and binds nothing, because loading is what these tests examine.
    void SetUp() override { wrappertest::WriteFakeEngineBase(base_); }

    vextest::TempDir dir_;
    // Built from dir_, which therefore has to be declared first.
    const std::string base_ = (dir_ / "vex.base").string();
};

TEST_F(DataBaseLoad, LoadsTheEngineIntoAContextOfItsOwnAndFreesItAll) {
    // Two extra interfaces and the engine make three objects, hence the version three times in the
    // text below.
    control_.extra_interfaces = 2;
    void** handle = nullptr;
    ASSERT_EQ(VEXDataBaseLoad(allocator_, base_.c_str(), nullptr, &control_, &handle), 0);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(log_.Contains("Overall version text = 6.1.1.27, 6.1.1.27, 6.1.1.27"));
    EXPECT_TRUE(FakeMapped());
    const char* text = nullptr;
    EXPECT_EQ(VEXEngineGetPluginsVersion(handle, &text), 0);
    EXPECT_STREQ(text, "6.1.1.27, 6.1.1.27, 6.1.1.27");
    uint32_t major = 0, minor = 0, crfix = 0;
    EXPECT_EQ(VEXEngineGetVersion(handle, &major, &minor, &crfix, &text), 0);
    // Packs the three numbers into one comparison: 6 * 100 + 1 * 10 + 1 = 611.
    EXPECT_EQ(major * 100 + minor * 10 + crfix, 611u);
    const FakeEngineCall* open = control_.Last(kSlotDataBaseOpen);
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->args[0], reinterpret_cast<uintptr_t>(allocator_.get()));
    // The engine receives the very handle that the caller gets back, along with the caller's
    // allocator as first argument.
    EXPECT_EQ(open->args[2], reinterpret_cast<uintptr_t>(handle));
    VEXDataBaseFree(handle);
    EXPECT_EQ(control_.CountOf(kSlotDataBaseFree), 1u);
    EXPECT_EQ(control_.live_objects, 0u);
    EXPECT_FALSE(FakeMapped());
    EXPECT_EQ(allocator_.live_blocks(), 0u);
}

TEST_F(DataBaseLoad, TheOverallVersionTextStopsShortOfAHundredCharacters) {
    control_.extra_interfaces = 10;
    void** handle = nullptr;
    ASSERT_EQ(VEXDataBaseLoad(allocator_, base_.c_str(), nullptr, &control_, &handle), 0);
    const char* text = nullptr;
    EXPECT_EQ(VEXEngineGetPluginsVersion(handle, &text), 0);
    // Eleven interfaces would need 11 * 8 characters and 10 * 2 for the separators, 108 in all.
    // Ten entries take 80 + 18 = 98, so the last entry is left out whole rather than cut.
    EXPECT_EQ(strlen(text), 98u);
    int exceeded = 0;
    for (const auto& line : log_.lines())
        exceeded += line.text == "Size exceeded (108 vs 100)" ? 1 : 0;
    EXPECT_EQ(exceeded, 1);
    VEXDataBaseFree(handle);
}

TEST_F(DataBaseLoad, AFailedOpenLeavesNothingBehind) {
    control_.codes[kSlotDataBaseOpen] = VEX_ERROR_BASE_READ;
    // Starts with its own address, a non-null value, so the null seen below must have been written
    // by the failed load.
    void** handle = reinterpret_cast<void**>(&handle);
    EXPECT_EQ(VEXDataBaseLoad(allocator_, base_.c_str(), nullptr, &control_, &handle), VEX_ERROR_BASE_READ);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(Errors(), Strings{"VEXDataBaseLoad: VEXErrorException: VEX_ERROR_BASE_READ"});
    EXPECT_EQ(allocator_.live_blocks(), 0u);
    EXPECT_FALSE(FakeMapped());

    struct Case {
        const char* name;
        int init_result;
        int omit_engine;
        int code;
    } cases[] = {
        {"library refuses", 0, 0, VEX_ERROR_ENGINE_INIT},
        {"no engine entry", 1, 1, VEX_ERROR_ENGINE_INIT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the failing open code set above, so that each case fails for its own reason only.
        control_ = FakeEngineControl{};
        control_.init_result = c.init_result;
        control_.omit_engine = c.omit_engine;
        EXPECT_EQ(VEXDataBaseLoad(allocator_, base_.c_str(), nullptr, &control_, &handle), c.code);
        EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(allocator_.live_blocks(), 0u);
        EXPECT_FALSE(FakeMapped());
    }

    log_.Clear();
    // A refused argument leaves the caller's place as it was and logs nothing, whereas a load that
    // fails later sets the place to null.
    void** untouched = reinterpret_cast<void**>(&untouched);
    EXPECT_EQ(VEXDataBaseLoad(allocator_, nullptr, nullptr, nullptr, &untouched), VEX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(untouched, reinterpret_cast<void**>(&untouched));
    EXPECT_EQ(VEXDataBaseLoad(allocator_, base_.c_str(), nullptr, nullptr, nullptr),
              VEX_ERROR_INVALID_ARGUMENT);
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(DataBaseLoad, FileInformationLoadsAndFreesTheBase) {
    uint64_t timestamp = 0;
    EXPECT_EQ(VEXGetDBFileInfo(base_.c_str(), &timestamp), 0);
    EXPECT_FALSE(FakeMapped());
    // A readable storage that holds only item 7 is not enough: the call reports a base read error
    // and leaves no library mapped.
    const std::string bare = (dir_ / "bare.base").string();
    wrappertest::WriteStorage(bare, {{7, "abc"}});
    EXPECT_EQ(VEXGetDBFileInfo(bare.c_str(), &timestamp), VEX_ERROR_BASE_READ);
    EXPECT_FALSE(FakeMapped());
}

TEST_F(DataBaseLoad, VersionsWithoutAnEngineKeepThePresetNumbers) {
    control_.omit_engine = 1;
    Bind();
    uint32_t major = 0, minor = 0, crfix = 0;
    // The call fails for want of an engine, yet the three numbers are filled in.
    EXPECT_EQ(VEXEngineGetVersion(database(), &major, &minor, &crfix, nullptr), VEX_ERROR_ENGINE_INIT);
    EXPECT_EQ(major * 100 + minor * 10 + crfix, 611u);
    EXPECT_EQ(Errors(), (Strings{"Can't query Engine interface",
                                 "VEXEngineGetVersion: VEXErrorException: VEX_ERROR_ENGINE_INIT"}));
    log_.Clear();
    // Zeroed again so that 611 must come from the next call. Without a handle the code is the
    // same, but the lines logged are different.
    major = minor = crfix = 0;
    EXPECT_EQ(VEXEngineGetVersion(nullptr, &major, &minor, &crfix, nullptr), VEX_ERROR_ENGINE_INIT);
    EXPECT_EQ(major * 100 + minor * 10 + crfix, 611u);
    EXPECT_EQ(Errors(), (Strings{"No information about plugins location specified",
                                 "Error during libraries initializations"}));
    EXPECT_EQ(VEXEngineGetVersion(nullptr, nullptr, &minor, &crfix, nullptr), VEX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(VEXEngineGetPluginsVersion(nullptr, nullptr), VEX_ERROR_INVALID_ARGUMENT);
}

}  // namespace
