/*
 * Checks the built modules rather than their sources: what they export, and whether two of them
 * loaded together keep separate state. Under AddressSanitizer it also checks that a heap overflow
 * ends the process.
 */
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/module.h"
#include "testing/paths.h"

namespace {

using BumpFn = int (*)();

TEST(BuildConventions, ModuleExportsOnlyItsEntryPoint) {
    for (const char* name : {"vex_test_module_a", "vex_test_module_b"}) {
        // ElementsAre wants exactly this one name, so any further symbol that leaks out fails the
        // test.
        EXPECT_THAT(vextest::ExportedSymbols(vextest::ModulePath(name)), ::testing::ElementsAre("vex_test_bump"))
            << name;
    }
}

TEST(BuildConventions, EachModuleKeepsItsOwnCopyOfAStaticLibrary) {
    vextest::Module a(vextest::ModulePath("vex_test_module_a"));
    vextest::Module b(vextest::ModulePath("vex_test_module_b"));
    auto bump_a = a.Get<BumpFn>("vex_test_bump");
    auto bump_b = b.Get<BumpFn>("vex_test_bump");
    ASSERT_TRUE(bump_a && bump_b);
    EXPECT_EQ(bump_a(), 1);
    EXPECT_EQ(bump_a(), 2);
    EXPECT_EQ(bump_a(), 3);
    // The first module has counted to 3 by now; a counter shared between them would answer 4 here.
    EXPECT_EQ(bump_b(), 1);
    EXPECT_EQ(bump_a(), 4);
}

#if defined(__SANITIZE_ADDRESS__)
// Proves the test configuration really runs under AddressSanitizer.
TEST(BuildConventionsDeathTest, HeapOverflowIsCaught) {
    // The block has 16 bytes, so block[16] is the first one past its end. The volatile size hides
    // that from the compiler.
    EXPECT_DEATH(
        {
            volatile size_t size = 16;
            char* block = static_cast<char*>(std::malloc(size));
            asm volatile("" : : "g"(block) : "memory");  // keep the block from being optimised away
            block[size] = 1;
            asm volatile("" : : "g"(block) : "memory");
            std::free(block);
        },
        "heap-buffer-overflow");
}
#endif

}  // namespace
