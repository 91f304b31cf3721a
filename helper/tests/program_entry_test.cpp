/*
 * Checks the size of the shared thread pool and the quoting of paths.
 */
#include <gtest/gtest.h>

#include "ProgramEntry.h"

namespace {

TEST(ProgramEntry, SharedPoolIsHalfTheHardwareThreads) {
    // Halving rounds down, so 7 gives 3, and the result stays at least 1 even for 0.
    const std::pair<unsigned, unsigned> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {7, 3}, {16, 8}};
    for (const auto& [hardware, pool] : cases) {
        EXPECT_EQ(SharedPoolSize(hardware), pool) << hardware;
    }
}

TEST(ProgramEntry, QuotedPathEscapesQuotesAndBackslashes) {
    EXPECT_EQ(QuotedPath(""), "\"\"");
    EXPECT_EQ(QuotedPath("/a \"b\"\\c"), "\"/a \\\"b\\\"\\\\c\"");
}

}  // namespace
