/*
 * Checks what the writer builds in memory behind its return codes: how repeats and conflicts are
 * told apart, how terms on one path form a set, how a short term moves when a longer one begins
 * with it, and when a save is refused. The tests look straight into the writer's containers and
 * set its counters and limits by hand, which reaches the range errors without huge inputs.
 */
#include <gtest/gtest.h>

#include "FltCommon.h"
#include "terms_test_support.h"
#include "testing/engine/log_capture.h"

namespace {

using termstest::Attr;

class TermsWriterTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(wr.Init(nullptr, &lemmatiser), 0); }
    int Add(const TermAttributes& a, const char* text) { return wr.Add(&a, text); }

    vextest::CountingAllocator allocator;
    vextest::TestLemmatiser lemmatiser;
    FltTermsBaseWR wr{allocator};
};

TEST_F(TermsWriterTest, DuplicatesAndConflicts) {
    // A repeat that is equal or differs only in weight is reported and stores nothing new. A flags
    // conflict, 0x0F30 against 0x1F30, is reported too, yet the second term object is kept.
    const struct {
        const char* name;
        TermAttributes first;
        TermAttributes second;
        int expected;
        uint64_t objects;  // term objects after both adds
    } cases[] = {
        {"same text and attributes", Attr(1), Attr(1), CF_DUPLICATE_TERM, 1},
        {"only the weight differs", Attr(1, 0x0F30, 10), Attr(1, 0x0F30, 20), CF_DUPLICATE_WEIGHT, 1},
        {"strict on one", Attr(1), Attr(1, 0x1F30), CF_CONFLICT, 2},
        {"two categories", Attr(1), Attr(2), 0, 2},
    };
    for (const auto& c : cases) {
        // Init again empties the writer, so each case counts only its own term objects.
        ASSERT_EQ(wr.Init(nullptr, &lemmatiser), 0);
        EXPECT_EQ(Add(c.first, "cheap pills"), 0) << c.name;
        EXPECT_EQ(Add(c.second, "cheap pills"), c.expected) << c.name;
        EXPECT_EQ(wr.terms.Count(), c.objects) << c.name;
    }
}

TEST_F(TermsWriterTest, EmptyTermsAndTheIdLimit) {
    vextest::LogCapture log;
    EXPECT_EQ(Add(Attr(1), ", . ;"), CF_TERM_EMPTY);
    EXPECT_EQ(wr.terms.Count(), 0u);
    // Stands for 16777215 terms already added. The next id, 0x1000000 or 16777216, no longer fits
    // in 24 bits and is refused.
    wr.termsAdded = 0xFFFFFF;
    EXPECT_EQ(Add(Attr(1), "winner"), CF_ERR_RANGE);
    EXPECT_TRUE(log.Contains("term id (16777216) is too large"));
}

TEST_F(TermsWriterTest, ThreeTermsOnOnePathMakeASetInOrder) {
    ASSERT_EQ(Add(Attr(1), "free money"), 0);
    ASSERT_EQ(Add(Attr(2), "free money"), 0);
    ASSERT_EQ(Add(Attr(3), "free money"), 0);
    ASSERT_EQ(wr.sets.Count(), 1u);
    ASSERT_EQ(wr.sets.CountAt(0), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        // Set elements are 4-byte little-endian values, here 0, 1 and 2 in the order of adding.
        EXPECT_EQ(flt::LoadLe32(wr.sets.ElementsAt(0) + 4 * i), i);
    }
}

TEST_F(TermsWriterTest, AShortTermMovesIntoANodeWhenALongerOneFollows) {
    ASSERT_EQ(Add(Attr(1), "casino"), 0);
    const uint32_t key = flt::FoldLemma(lemmatiser.IdOf("casino"));
    // The top four bits of the folded lemma choose the root, which is then searched for the whole
    // key.
    const uint8_t* root = wr.roots.ObjectAt(key >> 28);
    const uint8_t* el = FltTermsBaseRO::FindInIndex(root, key, nullptr);
    ASSERT_NE(el, nullptr);
    EXPECT_EQ(tidx_ref_kind(flt::LoadLe32(el + 4)), TIDX_TERM);
    ASSERT_EQ(Add(Attr(1), "casino bonus"), 0);
    // Looked up afresh, as pointers taken before the second add may no longer hold.
    el = FltTermsBaseRO::FindInIndex(wr.roots.ObjectAt(key >> 28), key, nullptr);
    const uint32_t ref = flt::LoadLe32(el + 4);
    ASSERT_EQ(tidx_ref_kind(ref), TIDX_INDEX);
    // The new node's header keeps the reference to the short term, number 0, so "casino" alone is
    // not lost.
    EXPECT_EQ(flt::LoadLe32(wr.m_index.HeaderAt(tidx_ref_value(ref))), TIDX_TERM | 0u);
}

TEST_F(TermsWriterTest, SaveRefusals) {
    vextest::TempDir dir;
    ASSERT_EQ(Add(Attr(1), "lottery winner"), 0);
    {
        // The temporary dies at the end of the statement, which leaves a storage file that can be
        // opened for reading.
        termstest::Storage(allocator, dir / "r.fs", true);
    }
    termstest::Storage readOnly(allocator, dir / "r.fs", false);
    vextest::LogCapture log;
    TermsBaseSaveOptions options{0, 0, 0, 0, 0};
    EXPECT_EQ(wr.PrepareSave(readOnly.get(), &options), CF_ERR_MODE);
    EXPECT_TRUE(log.Contains("PrepareSave: wrong fstorage mode (last error"));
    EXPECT_EQ(wr.PrepareSave(nullptr, &options), CF_ERR_INVALID_ARG);

    // An index that would pass the 28-bit offsets is refused before anything is written.
    termstest::Storage out(allocator, dir / "w.fs", true);
    wr.offsetLimit = 16;
    EXPECT_EQ(wr.PrepareSave(out.get(), &options), CF_ERR_RANGE);
    EXPECT_EQ(wr.status, 4u);
    EXPECT_EQ(fstorage_find_section(out.get(), 0x1400024), nullptr);
    EXPECT_EQ(fstorage_find_section(out.get(), 0x1400020), nullptr);
}

}  // namespace
