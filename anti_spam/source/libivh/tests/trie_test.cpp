/*
 * Checks the trie that numbers keys and finds them again within tolerances for edit distance and
 * length. Keys are grouped into buckets by length, and inside a bucket they share nodes for common
 * beginnings. The tests compare search answers with a plain edit distance, and answers from a
 * serialized image with those of the trie it was made from. Others cover the cache of search
 * results, damaged images, several threads on one trie and the text form of results.
 */
#include <string.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DIdavo/VEXAllocator.h"
#include "IVHTrieTree.h"
#include "ivh_limits.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"

namespace ivh {
namespace {

int32_t Insert(IVHTrieTree<char>& trie, const std::string& key) { return trie.Insert({key.data(), key.size()}); }
int32_t Find(IVHTrieTree<char>& trie, const std::string& key) { return trie.Search({key.data(), key.size()}); }

// Labels carry their own length, so the string is built from it and not from a terminator.
std::string Label(const BaseTrieNode* node) {
    return std::string(reinterpret_cast<const char*>(node->label()), node->label_length());
}

// Plain edit distance that keeps a single row of the table. diagonal saves the upper-left value,
// which the previous step has already overwritten in the row. For "abcd" and "abcde" the last cell
// is 1, the one added letter.
size_t Levenshtein(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

std::vector<uint8_t> Image(IVHTrieTree<char>& trie) {
    std::vector<uint8_t> image(static_cast<size_t>(trie.GetSerializedSize()));
    EXPECT_EQ(trie.Serialize(image.data()), static_cast<int64_t>(image.size()));
    return image;
}

TEST(Trie, SplitsKeepCreationOrderAndNumbers) {
    vextest::CountingAllocator alloc;
    {
        IVHTrieTree<char> trie(alloc, 1, false);
        // Numbers run on across the buckets, so the key in the second bucket gets 3. Inserting a
        // known key returns its old number, and an empty key is refused with -1.
        EXPECT_EQ(Insert(trie, "abcd"), 1);
        EXPECT_EQ(Insert(trie, "abxy"), 2);
        EXPECT_EQ(Insert(trie, "abc"), 3);   // its own bucket, numbers shared
        EXPECT_EQ(Insert(trie, "abcd"), 1);
        EXPECT_EQ(Insert(trie, "abxy"), 2);
        EXPECT_EQ(Insert(trie, ""), -1);
        // The root is the bucket for length 4, and m_next leads to the bucket for length 3.
        // Inserting "abxy" split "abcd" after "ab". The shared node holds no key and has number 0,
        // and "cd", which starts at the third letter, has depth 3. The older rest stays ahead of
        // the newer one.
        const BaseTrieNode* ab = trie.root()->m_child;
        EXPECT_EQ(trie.root()->m_number, 4);
        EXPECT_EQ(Label(ab), "ab");
        EXPECT_EQ(ab->m_number, 0);
        EXPECT_EQ(ab->m_depth, 1);
        ASSERT_NE(ab->m_child, nullptr);
        EXPECT_EQ(Label(ab->m_child), "cd");
        EXPECT_EQ(ab->m_child->m_number, 1);
        EXPECT_EQ(ab->m_child->m_depth, 3);
        EXPECT_EQ(Label(ab->m_child->m_next), "xy");
        EXPECT_EQ(ab->m_child->m_next->m_number, 2);
        EXPECT_EQ(trie.root()->m_next->m_number, 3);
    }
    EXPECT_EQ(alloc.live_blocks(), 0u) << alloc.LeakReport();
}

TEST(Trie, SearchCases) {
    // Tolerances are percentages of the searched key's length, rounded down. At 50 percent "abcd"
    // allows 2 edits, so "axcd" at distance 1 answers first although an exact key exists. "abcde"
    // has 5 letters, and 25 percent of that opens the window by 1, enough to reach the bucket for
    // length 4.
    const struct {
        std::vector<std::string> keys;
        int distance_percent, length_percent;
        std::string key;
        int expected;
    } cases[] = {
        {{"axcd", "abcd"}, 50, 0, "abcd", 1},    // the first leaf within tolerance wins
        {{"axcd", "abcd"}, -1, -1, "abcd", 2},   // exact by default
        {{"abcd"}, 50, 0, "abcde", -1},           // no bucket inside the length window
        {{"abcd"}, 50, 25, "abcde", 1},
        {{"abcd"}, 25, 0, "abyy", -1},
        {{}, 50, 50, "", -1},
        {{"hello", "world"}, 20, 0, "wxrld", 2},
    };
    for (const auto& c : cases) {
        IVHTrieTree<char> trie(vex_default_allocator(), 1, false);
        for (const auto& key : c.keys)
            Insert(trie, key);
        trie.SetTolerances(c.distance_percent, c.length_percent);
        EXPECT_EQ(Find(trie, c.key), c.expected) << c.key;
    }
}

TEST(Trie, ElementTypesCompareTheirOwnWay) {
    IVHTrieTree<ZAR::segment_info> segments(vex_default_allocator(), 1, false);
    const uint8_t stored[] = {1, 0, 0x80 | 18};
    const uint8_t other_kind[] = {1, 5, 0x80 | 18};
    const uint8_t other_angle[] = {1, 0, 0x80 | 17};
    ASSERT_EQ(segments.Insert({stored, 3}), 1);
    // As segments, the bytes 0 and 5 count as equal, so the key is found. In the next search the
    // last byte differs in its angle, 17 against 18, and that is a real difference.
    EXPECT_EQ(segments.Search({other_kind, 3}), 1);
    EXPECT_EQ(segments.Search({other_angle, 3}), -1);
    EXPECT_EQ(ZAR::segment_info::Decode(0x80 | 18).angle, 90);
    EXPECT_EQ((ZAR::segment_info{ZAR::kSegmentCorner, 90}).Encode(), 0x80 | 18);

    IVHTrieTree<int> ints(vex_default_allocator(), 1, false);
    const int32_t a[] = {256, 7};
    const int32_t b[] = {1, 7};
    // Lengths are given in bytes, so a key of two 32-bit integers has length 8.
    ASSERT_EQ(ints.Insert({a, 8}), 1);
    EXPECT_EQ(ints.Search({b, 8}), -1);  // 256 and 1 share their low byte only
    EXPECT_EQ(ints.Search({a, 8}), 1);
    EXPECT_EQ(ints.Insert({b, 8}), 2);

    ZAR::segment_info out;
    vextest::LogCapture log;
    // Positions count from 0, so 3 is already past the end of three elements; the call returns 1
    // and logs it.
    EXPECT_EQ(SegmentAt(stored, 3, 3, &out), 1);
    EXPECT_TRUE(log.Contains("Current info has only 3 elements. Requested position was: 3"));
}

// Every answer is a stored key within the tolerances, and -1 means none qualifies.
TEST(Trie, AnswersAgreeWithAPlainEditDistance) {
    std::mt19937 random(11);
    for (int round = 0; round < 40; ++round) {
        IVHTrieTree<char> trie(vex_default_allocator(), 1, false);
        // Key numbers start at 1, so slot 0 is a filler and by_number[n] is the key with number n.
        std::vector<std::string> by_number(1);
        const int count = 1 + random() % 500;
        auto make = [&] {
            std::string key(1 + random() % 20, 'a');
            for (char& c : key)
                c = static_cast<char>('a' + random() % 4);
            return key;
        };
        for (int i = 0; i < count; ++i) {
            const std::string key = make();
            // A new key gets the next free number, which equals the current size of by_number. A
            // repeated key returns a smaller one and is not stored again.
            if (Insert(trie, key) == static_cast<int>(by_number.size()))
                by_number.push_back(key);
        }
        const int distance = random() % 41, window = random() % 41;
        trie.SetTolerances(distance, window);
        for (int s = 0; s < 50; ++s) {
            const std::string key = make();
            // Whole-number division rounds the limits down: 20 letters at 15 percent allow 3
            // edits, and 6 letters at 15 percent allow none.
            const size_t e = key.size() * distance / 100, c = key.size() * window / 100;
            auto fits = [&](const std::string& stored) {
                // The shorter length is subtracted from the longer one, because the sizes are
                // unsigned and a negative difference would wrap around.
                const size_t gap = stored.size() > key.size() ? stored.size() - key.size() : key.size() - stored.size();
                return gap <= c && Levenshtein(stored, key) <= e;
            };
            // Several stored keys may fit and the search need not return the nearest. A found key
            // is therefore only checked for fitting, while -1 is checked against the whole list.
            const int n = Find(trie, key);
            if (n == -1) {
                for (size_t i = 1; i < by_number.size(); ++i)
                    ASSERT_FALSE(fits(by_number[i])) << key << " missed " << by_number[i];
            } else {
                ASSERT_GT(n, 0);
                ASSERT_LT(n, static_cast<int>(by_number.size()));
                ASSERT_TRUE(fits(by_number[n])) << key << " gave " << by_number[n];
            }
        }
    }
}

TEST(Trie, AStoredImageAnswersAsTheTrieInMemory) {
    std::mt19937 random(3);
    IVHTrieTree<char> built(vex_default_allocator(), 1, false);
    auto make = [&] {
        std::string key(3 + random() % 10, 'a');
        for (char& c : key)
            c = static_cast<char>('a' + random() % 6);
        return key;
    };
    for (int i = 0; i < 3000; ++i)
        Insert(built, make());
    built.SetTolerances(15, 15);
    const std::vector<uint8_t> image = Image(built);
    // Compared with the image at the end of the test, to show that opening and searching write
    // nothing into it.
    const std::vector<uint8_t> copy = image;
    IVHTrieTree<char> opened(vex_default_allocator(), 1, true);
    // The result is the size of the first record, a bucket without a label, and not that of the
    // image. Searches go on reading the image, so it must stay alive as long as the trie.
    ASSERT_EQ(opened.Deserialize(image.data(), image.size()), 28);
    opened.SetTolerances(15, 15);
    for (int i = 0; i < 10000; ++i) {
        const std::string key = make();
        ASSERT_EQ(Find(opened, key), Find(built, key)) << key;
    }
    EXPECT_EQ(opened.Insert({"abc", 3}), -1);
    EXPECT_EQ(image, copy);
}

TEST(Trie, CacheKeepsMissesAndNeverMixesCollidingKeys) {
    IVHTrieTree<char> trie(vex_default_allocator(), 1, true);
    EXPECT_EQ(Find(trie, "absent"), -1);
    EXPECT_EQ(Insert(trie, "absent"), 1);
    // Inserting a key does not drop a cached miss, so with the cache on, a key searched too early
    // stays unfound.
    EXPECT_EQ(Find(trie, "absent"), -1);  // the cached miss

    // "plumless" and "buckeroo" have the same CRC-32, so the doubled words also agree in both
    // halves of a checksum split in the middle. Only a comparison of the keys themselves tells
    // them apart. Both orders are tried, and the second pass repeats searches whose results may
    // already be cached.
    for (bool plum_first : {true, false}) {
        IVHTrieTree<char> colliding(vex_default_allocator(), 1, true);
        ASSERT_EQ(Insert(colliding, "plumlessplumless"), 1);
        const std::string first = plum_first ? "plumlessplumless" : "buckeroobuckeroo";
        const std::string second = plum_first ? "buckeroobuckeroo" : "plumlessplumless";
        const int first_answer = plum_first ? 1 : -1;
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(Find(colliding, first), first_answer);
            // One of the two answers is 1 and the other -1, so negating the first gives the
            // second.
            EXPECT_EQ(Find(colliding, second), -first_answer);
        }
    }
}

TEST(Trie, CacheStopsGrowingAtItsCap) {
    IVHTrieTree<char> trie(vex_default_allocator(), 1, true);
    Insert(trie, "stored");
    char key[16];
    // A million different misses are far more than the 65,536 entries allowed. The keys have at
    // most 7 bytes, so the entry cap is reached long before the cap on key bytes.
    for (int i = 0; i < 1000000; ++i) {
        const int length = snprintf(key, sizeof key, "k%d", i);
        ASSERT_EQ(trie.Search({key, static_cast<uint64_t>(length)}), -1);
    }
    EXPECT_EQ(trie.cache_size(), kMaxCacheEntries);
    // The cache is full by now, so this result cannot be kept; both searches must still find the
    // key.
    EXPECT_EQ(Find(trie, "stored"), 1);
    EXPECT_EQ(Find(trie, "stored"), 1);
}

TEST(Trie, DamagedImagesAnswerMinusOneWithTheError) {
    IVHTrieTree<char> built(vex_default_allocator(), 1, false);
    Insert(built, "abcd");
    Insert(built, "abxy");
    Insert(built, "zz");
    const std::vector<uint8_t> good = Image(built);
    auto put64 = [](std::vector<uint8_t>& image, size_t at, int64_t v) { memcpy(image.data() + at, &v, 8); };
    auto put32 = [](std::vector<uint8_t>& image, size_t at, uint32_t v) { memcpy(image.data() + at, &v, 4); };
    // Records: bucket 4 at 0, ab at 28, cd at 58, xy at 88, bucket 2 at 118, zz at 146.
    const struct {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
    } cases[] = {
        {"child offset backwards", [&](auto& im) { put64(im, 12, 0); }},
        {"sibling offset backwards", [&](auto& im) { put64(im, 58 + 14 + 8, 28); }},
        {"child offset past the end", [&](auto& im) { put64(im, 12, 1 << 20); }},
        {"label past the end", [&](auto& im) { put32(im, 28 + 8, 1000); }},
        {"record cut short", [&](auto& im) { im.resize(100); }},
        {"image shorter than a record", [&](auto& im) { im.resize(20); }},
        {"empty label below a bucket", [&](auto& im) { put32(im, 28, 0); }},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> image = good;
        c.damage(image);
        IVHTrieTree<char> opened(vex_default_allocator(), 1, false);
        // The result is not checked here, since damage further inside the image shows only when a
        // search walks there.
        opened.Deserialize(image.data(), image.size());
        vextest::LogCapture log;
        // The way to "abxy" leads through the bucket, "ab", "cd" and "xy", so it meets the damaged
        // record in each of these cases.
        EXPECT_EQ(Find(opened, "abxy"), -1) << c.what;
        EXPECT_TRUE(log.Contains("Error while searching in IVH tree")) << c.what;
    }
}

TEST(Trie, ThreadsSearchingOneImageAgree) {
    std::mt19937 random(5);
    IVHTrieTree<char> built(vex_default_allocator(), 1, false);
    std::vector<std::string> keys;
    for (int i = 0; i < 2000; ++i) {
        std::string key(4 + random() % 8, 'a');
        for (char& c : key)
            c = static_cast<char>('a' + random() % 5);
        Insert(built, key);
        keys.push_back(key);
    }
    built.SetTolerances(15, 15);
    const std::vector<uint8_t> image = Image(built);
    IVHTrieTree<char> opened(vex_default_allocator(), 1, true);
    opened.Deserialize(image.data(), image.size());
    opened.SetTolerances(15, 15);
    std::vector<int> expected;
    // No stored key contains "q", so an exact search would miss. At 15 percent a searched key of 7
    // to 12 letters allows one edit and can be answered, while shorter ones give -1. The answers
    // are collected from the uncached trie before the threads start.
    for (auto& key : keys)
        expected.push_back(Find(built, key + "q"));
    std::vector<std::thread> threads;
    std::vector<int> wrong(15);
    for (int t = 0; t < 15; ++t)
        threads.emplace_back([&, t] {
            for (size_t i = 0; i < keys.size(); ++i) {
                // 7 and 2000 share no divisor, so a thread visits each key once. The added t makes
                // the threads start at different keys, so cached and new results mix differently.
                const size_t k = (i * 7 + t) % keys.size();
                // A thread counts its errors in its own slot, so no lock is needed, and the slots
                // are read after the joins.
                wrong[t] += Find(opened, keys[k] + "q") != expected[k];
            }
        });
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < 15; ++t)
        EXPECT_EQ(wrong[t], 0) << t;
}

TEST(Trie, SearchResultTexts) {
    const int32_t pairs[] = {3, 2, 7, 1};
    const int32_t five = 5;
    const uint8_t bytes[] = {0x0A, 0xFF};
    // The last number of a result selects its text form: 13 prints pairs in brackets, 12 and 10
    // print one integer, and 1 prints the bytes as lowercase hex.
    const struct {
        SearchResult result;
        const char* text;
    } cases[] = {
        {{pairs, sizeof pairs, 13}, "[3:2][7:1]"},
        {{&five, 4, 12}, "5"},
        {{&five, 4, 10}, "5"},
        {{bytes, 2, 1}, "0aff"},
    };
    for (const auto& c : cases) {
        char* text = nullptr;
        ASSERT_EQ(ConvertSearchResult2TXT(vex_default_allocator(), &c.result, &text), 0);
        EXPECT_STREQ(text, c.text);
        // The text comes from the allocator passed in, and the caller has to free it with the same
        // one.
        VEXFree(vex_default_allocator(), text);
    }
    char* text = nullptr;
    EXPECT_EQ(ConvertSearchResult2TXT(vex_default_allocator(), nullptr, &text), 2);
}

}  // namespace
}  // namespace ivh
