/*
 * Runs the outline check on whole images and watches it from outside: the result record shows the
 * reported size, the scan callback shows the size and groups that reached the outline stage, and
 * the reader log shows what was decoded. Check joins these for one image and also asserts that the
 * hit already in the record is left alone. The thread test has a runner of its own and compares
 * parallel results with a sequential pass over the same finder.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/logo/logo_finder.h"
#include "logo_check_fixture.h"

namespace {

using logotest::Data;

// Stays all zero if the callback does not run, which is how a refused image is recognised.
struct Scan {
    bool scanned = false;
    uint32_t width = 0, height = 0;
    size_t groups = 0;
};


// The record starts as a mail checker might leave it, with a hit of its own.
struct Checked {
    ap::LogoCheckResult result{7, 9, {{42, 0.5}}};
    Scan scan;
    std::string calls;
};
Checked Check(const std::string& bytes) {
    Checked checked;
    ap::OutlineCheckOptions options;
    options.readers = &logotest::kCountingReaders;
    options.context = &checked.scan;
    // The lambda captures nothing, so its target travels through the context pointer. It copies
    // the group count out at once and keeps no reference to the helper.
    options.on_scan = [](void* context, uint32_t width, uint32_t height, const ap::CheckHelper& helper) {
        *static_cast<Scan*>(context) = {true, width, height, helper.groups().size()};
    };
    logotest::ReaderCalls().clear();
    ap::OutlineAvgChecker::Check(logotest::Finder(), Data(bytes), checked.result, options);
    checked.calls = logotest::ReaderCalls();
    EXPECT_EQ(checked.result.hits.size(), 1u);
    EXPECT_EQ(checked.result.hits[0].org, 42);
    return checked;
}

TEST(OutlineCheck, SizeLimitsAndScaling) {
    // 2600 x 3000 is the largest size scanned. Above 1200 x 1000 both sides are divided by a whole
    // number, rounding down: 2600 x 3000 by 3 gives 866 x 1000, and 1201 x 10 by 2 gives 600 x 5.
    // Halving 1 x 2000 would leave no width, so it is not scanned. A refused image still reports
    // its size, while undecodable data leaves the preset 7 and 9.
    const struct {
        const char* name;
        std::string bytes;
        uint32_t width, height;
        bool scanned;
        uint32_t scan_width, scan_height;
    } cases[] = {
        {"2600 x 3000", logotest::Plain(2600, 3000, "png"), 2600, 3000, true, 866, 1000},
        {"1200 x 1000", logotest::Plain(1200, 1000, "png"), 1200, 1000, true, 1200, 1000},
        {"1201 x 10", logotest::Plain(1201, 10, "png"), 1201, 10, true, 600, 5},
        {"2601 x 100", logotest::Plain(2601, 100, "png"), 2601, 100, false, 0, 0},
        {"100 x 3001", logotest::Plain(100, 3001, "png"), 100, 3001, false, 0, 0},
        {"1 x 2000", logotest::Plain(1, 2000, "png"), 1, 2000, false, 0, 0},
        {"rectangle", logotest::Rectangle("gif"), 100, 80, true, 100, 80},
        {"no image", "not an image at all", 7, 9, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checked = Check(c.bytes);
        EXPECT_EQ(checked.result.width, c.width);
        EXPECT_EQ(checked.result.height, c.height);
        EXPECT_EQ(checked.scan.scanned, c.scanned);
        EXPECT_EQ(checked.scan.width, c.scan_width);
        EXPECT_EQ(checked.scan.height, c.scan_height);
    }
    // The rectangle forms one group, and a plain white image forms none.
    EXPECT_EQ(Check(logotest::Rectangle("png")).scan.groups, 1u);
    EXPECT_EQ(Check(logotest::Plain(1201, 10, "png")).scan.groups, 0u);
}

TEST(OutlineCheck, DeclaredSizesAboveTheLimitsAreNeverDecoded) {
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"png", logotest::PngHeader(30000, 30000)},
        {"gif", logotest::GifHeader(30000, 30000)},
        {"jpeg", logotest::JpegHeader(30000, 30000)},
        {"jpeg after junk", logotest::JpegHeader(30000, 30000, "junk")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checked = Check(c.bytes);
        // An empty log means that no reader ran, so the sizes below can only come from the header.
        EXPECT_EQ(checked.calls, "");
        EXPECT_EQ(checked.result.width, 30000u);
        EXPECT_EQ(checked.result.height, 30000u);
        EXPECT_FALSE(checked.scan.scanned);
    }
    // The counterpart: a JPEG at the limit is decoded, once, and scaled like the PNG of that size.
    const auto jpeg = Check(logotest::Plain(2600, 3000, "jpg"));
    EXPECT_EQ(jpeg.calls, "J");
    EXPECT_EQ(jpeg.scan.width, 866u);
    EXPECT_EQ(jpeg.scan.height, 1000u);
}

TEST(OutlineCheck, OneFinderServesManyThreads) {
    const std::vector<std::string> images = {logotest::Rectangle("png"), logotest::Rectangle("gif"),
                                             logotest::Rectangle("jpg"), logotest::Plain(1201, 10, "png")};
    auto run = [&](size_t image) {
        Scan scan;
        ap::LogoCheckResult result;
        // The counting readers are left out here, because they append to one shared string without
        // a lock.
        ap::OutlineCheckOptions options;
        options.context = &scan;
        options.on_scan = [](void* context, uint32_t width, uint32_t height, const ap::CheckHelper& helper) {
            *static_cast<Scan*>(context) = {true, width, height, helper.groups().size()};
        };
        ap::OutlineAvgChecker::Check(logotest::Finder(), Data(images[image]), result, options);
        return std::vector<size_t>{result.width, result.height, scan.width, scan.height, scan.groups};
    };
    std::vector<std::vector<size_t>> expected;
    for (size_t i = 0; i < images.size(); ++i) expected.push_back(run(i));
    std::vector<std::thread> threads;
    // One slot per thread needs no lock. The elements must stay separate objects, which the packed
    // bits of a vector<bool> are not.
    std::vector<int> mismatches(8, 0);
    for (size_t t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 4; ++round)
                for (size_t i = 0; i < images.size(); ++i) mismatches[t] += run(i) != expected[i];
        });
    }
    // The counts may be read only after all threads have ended. They cover 8 threads with 4 rounds
    // of 4 images, 128 checks.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

}  // namespace
