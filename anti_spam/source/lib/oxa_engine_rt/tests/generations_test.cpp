// Both framework generations in one process: each in a module of its own, and both linked into
// this binary (ASan checks the globals of the two for ODR clashes).

#include <gtest/gtest.h>

#include "engine_generation.h"
#include "sdk_generation.h"
#include "testing/module.h"
#include "testing/paths.h"

namespace {

using Probe = uint32_t (*)(uint32_t, int32_t);

TEST(FrameworkGenerationsTest, BothLiveInOneProcess) {
    vextest::Module sdk(vextest::ModulePath("oxa_engine_rt_sdk_generation"));
    vextest::Module engine(vextest::ModulePath("oxa_engine_rt_engine_generation"));
    auto sdk_probe = sdk.Get<Probe>("vex_test_sdk_generation");
    auto engine_probe = engine.Get<Probe>("vex_test_engine_generation");
    EXPECT_EQ(sdk_probe(0x6EF3329B, static_cast<int32_t>(0x8000004C)), 0x8000004Cu);
    EXPECT_EQ(engine_probe(0x6EF3329B, static_cast<int32_t>(0x8000004C)), 0x8000004Cu);
    EXPECT_EQ(sdk_probe(0x9CCA5603, static_cast<int32_t>(0x80000043)), 0x80000043u);
    EXPECT_EQ(engine_probe(0x9CCA5603, static_cast<int32_t>(0x80000043)), 0x80000043u);
}

TEST(FrameworkGenerationsTest, BothLinkIntoOneBinary) {
    EXPECT_EQ(ThrowSdkGetInterface(0x6EF3329B, static_cast<int32_t>(0x80000046)), 0x80000046u);
    EXPECT_EQ(ThrowEngineGetInterface(0x6EF3329B, static_cast<int32_t>(0x80000046)), 0x80000046u);
}

}  // namespace
