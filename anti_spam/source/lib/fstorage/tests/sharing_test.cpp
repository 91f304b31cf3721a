// One mapped root, one clone per reader thread.
#include <fcntl.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fstorage_test_support.h"
#include "testing/engine/counting_allocator.h"
#include "testing/temp_dir.h"

namespace {

using fstest::Pattern;
using fstest::SectionBytes;
using vextest::CountingAllocator;
using vextest::TempDir;

// Checks that clones of one connected root can read at the same time and that the data they share
// lasts until the last handle is destroyed, in whatever order that happens. WriteSections saves a
// file whose contents follow from the ids, so ReadAll can verify a handle without any other
// reference. One test runs clones in threads while the root is destroyed; the others count
// allocator blocks to show that nothing leaks, even when making a clone fails.
constexpr uint32_t kSections = 200;

// Lengths run from 1 to 97, so no section is empty. Ids 1 and 98 both get two bytes, but their
// seeds differ, so a mix-up of sections is still noticed.
std::string Contents(uint32_t id) { return Pattern(id % 97 + 1, static_cast<int>(id)); }

std::filesystem::path WriteSections(const TempDir& dir) {
    const auto path = dir / "base";
    fstest::Storage fs;
    EXPECT_EQ(fstorage_connect(fs, path.c_str(), O_RDWR | O_CREAT, 0644, FSTORAGE_MODE_WRITE, nullptr), 0);
    for (uint32_t id = 1; id <= kSections; ++id) {
        const std::string data = Contents(id);
        EXPECT_EQ(fstorage_section_set_data(fstorage_section_create(fs, id), data.data(), data.size()), 0);
    }
    EXPECT_EQ(fstorage_close(fs), 0);
    return path;
}

// Gives -1 when loading fails and otherwise the number of wrong sections, so callers test for
// anything but 0.
int ReadAll(fstorage* fs) {
    if (fstorage_load_sections(fs) != 0) {
        return -1;
    }
    int bad = 0;
    for (uint32_t id = 1; id <= kSections; ++id) {
        bad += SectionBytes(fs, id) != Contents(id);
    }
    return bad;
}

TEST(FstorageSharing, ClonesReadConcurrentlyAndOutliveTheRoot) {
    TempDir dir;
    const auto path = WriteSections(dir);
    fstorage* root = fstorage_create(vex_default_allocator());
    ASSERT_EQ(fstorage_connect_shared(root, path.c_str(), nullptr), 0);

    constexpr int kThreads = 8;
    // The main thread counts as one of the nine arrivals, so it goes on only when all eight
    // threads have tried to clone.
    std::latch cloned(kThreads + 1), root_gone(1);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            fstorage* clone = fstorage_clone(root);
            // Counted down before the null check; otherwise a failed clone would leave the main
            // thread waiting forever.
            cloned.count_down();
            if (!clone) {
                ++bad;
                return;
            }
            bad += ReadAll(clone) != 0;
            // The second read must start after the root is destroyed, to prove that the clone
            // alone keeps the shared data alive.
            root_gone.wait();
            bad += ReadAll(clone) != 0;
            bad += fstorage_destroy(clone) != 0;
        });
    }
    cloned.arrive_and_wait();
    // The root goes while its clones still read.
    EXPECT_EQ(fstorage_destroy(root), 0);
    root_gone.count_down();
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(bad.load(), 0);
}

TEST(FstorageSharing, LastCloneFreesEverything) {
    TempDir dir;
    const auto path = WriteSections(dir);
    CountingAllocator alloc;
    for (bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "mapped" : "copied");
        fstorage* root = fstorage_create(alloc);
        ASSERT_EQ(shared ? fstorage_connect_shared(root, path.c_str(), nullptr)
                         : fstorage_connect(root, path.c_str(), O_RDONLY, 0, FSTORAGE_MODE_READ, nullptr),
                  0);
        // One section is loaded before cloning, so the clones are made from a root in a partly
        // loaded state.
        ASSERT_EQ(SectionBytes(root, 5), Contents(5));
        fstorage* first = fstorage_clone(root);
        fstorage* second = fstorage_clone(first);  // a clone of a clone is a clone of the root
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(ReadAll(first), 0);
        EXPECT_EQ(fstorage_destroy(root), 0);
        EXPECT_EQ(ReadAll(second), 0);
        EXPECT_EQ(fstorage_destroy(first), 0);
        // One clone is left, so the shared blocks must not have been freed yet.
        EXPECT_GT(alloc.live_blocks(), 0u);
        EXPECT_EQ(SectionBytes(second, kSections), Contents(kSections));
        EXPECT_EQ(fstorage_destroy(second), 0);
        EXPECT_EQ(alloc.live_blocks(), 0u) << alloc.LeakReport();
    }
    EXPECT_EQ(fstorage_destroy(nullptr), FSTORAGE_ERROR_INVALID_PARAMS);
    EXPECT_EQ(fstorage_clone(nullptr), nullptr);
}

TEST(FstorageSharing, CloneThatCannotBeMadeGivesBackItsReference) {
    TempDir dir;
    const auto path = WriteSections(dir);
    CountingAllocator alloc;
    fstorage* root = fstorage_create(alloc);
    ASSERT_EQ(fstorage_connect_shared(root, path.c_str(), nullptr), 0);
    // The mutex, the handle, the array and the record copies.
    for (uint64_t nth : {1, 2, 3, 4}) {
        // Each round refuses a later allocation, so the clone has to undo one more finished step
        // than before.
        alloc.FailNth(nth);
        EXPECT_EQ(fstorage_clone(root), nullptr);
        EXPECT_EQ(fstorage_get_last_error(root), FSTORAGE_ERROR_NOMEMORY);
    }
    // The reconnect below may allocate, so the refusals have to end first.
    alloc.FailNone();
    // With no clone left alive the root is freed at once and can be connected again.
    EXPECT_EQ(fstorage_connect_shared(root, path.c_str(), nullptr), 0);
    EXPECT_EQ(fstorage_destroy(root), 0);
    EXPECT_EQ(alloc.live_blocks(), 0u) << alloc.LeakReport();
}

}  // namespace
