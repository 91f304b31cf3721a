/*
 * Tests the signature database on a small test lemmatiser: texts become signatures, signatures are
 * added as samples, and a search gives the similarity of a new text to them. The fixture's helpers
 * carry that path, from text to linguistic result to signature to match list, and work on the
 * database that `db` points to at the time. Further tests save and reopen the database in full and
 * compact form, break its stored sections, merge two databases and write samples out as text.
 * Databases are freed before the processor they share, and the allocator's count of live blocks is
 * checked last.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "CFLingProc.h"
#include "CategoryCatalogue.h"
#include "FltCommon.h"
#include "StopList.h"
#include "sigdb.h"
#include "terms_test_support.h"

namespace {

// Gives "wa0 wa1 ..." for the half-open range. Every word ends in a space, so callers can append
// numbers, wildcards or another range directly.
std::string Words(int from, int to, const char* prefix = "wa") {
    std::string s;
    for (int i = from; i < to; ++i) {
        s += std::string(prefix) + std::to_string(i) + " ";
    }
    return s;
}

class SignaturesTest : public ::testing::Test {
protected:
    void SetUp() override {
        environment = vextest::TestLemmatiser::Environment(&lemmatiser);
        CFLingProcConfig config;
        lp_init_default_config(&config);
        config.flags = 0;  // a windows-1251 processor
        processor = lp_create(allocator, &environment, &config);
        db = sigdb_create(allocator, nullptr, nullptr, processor);
        ASSERT_NE(db, nullptr);
    }
    void TearDown() override {
        // The order matters: the database and the linguistic results both depend on the processor,
        // which is therefore closed last. After that no block may be left.
        sigdb_free(db);
        for (auto* h : holders) {
            lp_free_result(processor, h);
        }
        lp_close(processor);
        EXPECT_EQ(allocator.live_blocks(), 0u) << allocator.LeakReport();
    }
    // The result stays owned by the fixture until TearDown, so signatures can be made from it at
    // any point in a test.
    const LingResult* Text(const std::string& body, const std::string& subject = "") {
        LingResultHolder* h = lp_process_parts(processor, 1 << 20, subject.data(), subject.size(), body.data(),
                                               body.size());
        holders.push_back(h);
        return h->result;
    }
    // Uses the settings of `db` at the moment of the call, which is how a test changes the budgets
    // between two signatures. Returns null for a text that is too short; otherwise the caller
    // frees the signature.
    SampleSignature* Signature(const std::string& body, uint32_t flags = 0) {
        return sigdb_make_signature(db, Text(body), flags);
    }
    // The target is a parameter so that a second database can be filled too. The signature is made
    // with that same database's settings.
    void AddSample(SignatureDatabase* to, const std::string& body, uint64_t category) {
        SampleSignature* s = sigdb_make_signature(to, Text(body), 0);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(sigdb_add_sample(to, s, category, nullptr, nullptr), 0);
        sigdb_free_signature(allocator, s);
    }
    // Returns the highest similarity found, or 0 when nothing matches. `category` is written for
    // each match in turn, so it ends with that of the last one listed and stays untouched without
    // a match.
    double Similarity(const std::string& body, uint64_t* category = nullptr) {
        SampleSignature* s = Signature(body);
        EXPECT_NE(s, nullptr);
        SampleMatchList* list = sigdb_find_similar(db, s, nullptr);
        double best = 0;
        for (uint64_t i = 0; list != nullptr && i < list->count; ++i) {
            best = std::max(best, list->items[i].similarity);
            if (category != nullptr) {
                *category = list->items[i].categoryId;
            }
        }
        sample_match_list_free(list);
        sigdb_free_signature(allocator, s);
        return best;
    }

    vextest::CountingAllocator allocator;
    vextest::TestLemmatiser lemmatiser;
    vextest::TempDir dir;
    LingEnvironment environment;
    CFLingProc* processor = nullptr;
    SignatureDatabase* db = nullptr;
    std::vector<LingResultHolder*> holders;
};

TEST_F(SignaturesTest, IdenticalTextMatchesWithSimilarityOne) {
    AddSample(db, Words(0, 30), 4);
    AddSample(db, Words(100, 130), 4);
    uint64_t category = 0;
    EXPECT_NEAR(Similarity(Words(0, 30), &category), 1.0, 1e-9);
    EXPECT_EQ(category, 4u);
    // The sample has 30 words and this text 40, so it is turned away on length alone. The result
    // is exactly 0, although all 30 words of the sample occur in it.
    EXPECT_EQ(Similarity(Words(0, 30) + Words(200, 210)), 0.0);  // word counts 20 % apart and more
}

TEST_F(SignaturesTest, BudgetsAndMinimumWords) {
    EXPECT_EQ(Signature(Words(0, 6)), nullptr);
    // 90 words and 10 numbers make 100 words in all. wordCount covers them all, while the feature
    // counts stop at their budgets: 9 of the 10 numbers are kept.
    SampleSignature* s = Signature(Words(0, 90) + "11 12 13 14 15 16 17 18 19 20");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->lemmaFeatureCount, 90u);  // a budget of 91 holds all of them
    EXPECT_EQ(s->numberFeatureCount, 9u);
    EXPECT_EQ(s->wordCount, 100u);
    sigdb_free_signature(allocator, s);
    // The change affects signatures made from here on. The two budgets add up to twice
    // featureHalf: 19 + 1 = 20.
    db->config.featureHalf = 10;  // budget 19 lemmas, 1 number
    s = Signature(Words(0, 90) + "11 12 13 14 15 16 17 18 19 20");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->lemmaFeatureCount, 19u);
    EXPECT_EQ(s->numberFeatureCount, 1u);
    sigdb_free_signature(allocator, s);
}

// Each "?" between the angle brackets stands for one word that may differ. Three unknown words
// after the common 20 still give similarity 1, while a fourth has no wildcard to absorb it and
// pulls the result below 1.
TEST_F(SignaturesTest, WildcardsAbsorbMissingWords) {
    AddSample(db, Words(0, 20) + "< ? ? ? >", 1);
    EXPECT_EQ(sigdb_sample(db, 0).wildcards, 3u);
    EXPECT_NEAR(Similarity(Words(0, 20) + Words(50, 53)), 1.0, 1e-9);
    EXPECT_LT(Similarity(Words(0, 20) + Words(50, 54)), 1.0 - 1e-6);
}

TEST_F(SignaturesTest, StopWordsAndJunk) {
    // The test adds no stop words itself: the list is already filled when the database is created.
    EXPECT_EQ(StopListContains(db->stopList, lemmatiser.IdOf("wanna"), 2), 1);
    EXPECT_EQ(StopListContains(db->stopList, lemmatiser.IdOf("\xF7\xF2\xEE\xE1"), 2), 1);  // in windows-1251
    EXPECT_EQ(StopListContains(db->stopList, lemmatiser.IdOf("wanted"), 2), 0);
    // Five consonants in a row are junk and three are not, and a bare number is junk only when
    // `last` is set. The long word has 31 letters with no consonant run above three and no
    // repeated letter, so its length is what counts.
    const struct {
        const char* text;
        int last;
        int junk;
    } cases[] = {{"bcdfg", 0, 1}, {"bcd", 0, 0}, {"2024", 1, 1}, {"2024", 0, 0}, {"aaaa", 0, 1},
                 {"abcdefghijabcdefghijabcdefghijk", 0, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(IsJunkWord(0, c.text, -1, c.last), c.junk) << c.text;
    }
    // The same word is junk with id 0 above, but not with an id whose top bit is set.
    EXPECT_EQ(IsJunkWord(0x80000000u, "bcdfg", -1, 0), 0);
}

// Four bytes an id: a count that wraps the list's byte size must be refused, not leave a small
// block behind a count that claims more.
TEST(StopListTest, RefusesACountWhoseSizeWraps) {
    vextest::CountingAllocator allocator;
    StopList* list = stop_list_create(allocator);
    ASSERT_NE(list, nullptr);
    const uint32_t ids[] = {5, 9};
    ASSERT_EQ(stop_list_add(list, ids, 2), 0);
    // Two ids plus 2^62 more, at four bytes each, take 2^64 + 8 bytes, which wraps to 8 in 64
    // bits, just the size of the two ids already there. The refusal must also come before `ids` is
    // read, as it holds only two.
    EXPECT_EQ(stop_list_add(list, ids, uint64_t{1} << 62), -1);
    EXPECT_EQ(list->count, 2u);
    EXPECT_EQ(list->ids[1], 9u);
    stop_list_free(list);
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

TEST_F(SignaturesTest, FullAndCompactSavesReopenAlike) {
    // The samples share the words wa10 to wa19, and the second also has numbers, one of them
    // repeated, so the saved index has keys with more than one posting to carry.
    AddSample(db, Words(0, 20), 1);
    AddSample(db, Words(10, 40) + "7 7 8", 2);
    // Only the compact database is stored here, because it outlives its storage. Both pointers are
    // released at the end of the test body, before TearDown closes the processor.
    std::unique_ptr<SignatureDatabase, int (*)(SignatureDatabase*)> reopened[2] = {{nullptr, sigdb_free},
                                                                                  {nullptr, sigdb_free}};
    // The full form is read in place, so it is searched while its storage is open.
    for (int compact = 0; compact < 2; ++compact) {
        const auto path = dir / (compact ? "c.fs" : "f.fs");
        {
            termstest::Storage out(allocator, path, true);
            ASSERT_EQ(sigdb_save(db, out.get(), compact), 0);
        }
        termstest::Storage in(allocator, path, false);
        SignatureDatabase* back = sigdb_open(allocator, nullptr, in.get(), 1, processor);
        ASSERT_NE(back, nullptr);
        // Owned copies: the mapped form points into the storage, which closes here.
        if (compact == 0) {
            EXPECT_EQ(back->ownedSamples, nullptr);
            EXPECT_NEAR(sigdb_sample(back, 0).norm, sigdb_sample(db, 0).norm, 1e-12);
            // Similarity searches `db`, so the reopened database takes its place for one call. It
            // is swapped back before the free, or TearDown would free the wrong one.
            std::swap(db, back);
            EXPECT_NEAR(Similarity(Words(0, 20)), 1.0, 1e-9);
            std::swap(db, back);
            sigdb_free(back);
        } else {
            reopened[1].reset(back);
        }
    }
    SignatureDatabase* c = reopened[1].get();
    ASSERT_EQ(c->sampleCount, 2u);
    for (uint64_t i = 0; i < 2; ++i) {
        const SampleRecord a = sigdb_sample(db, i), b = sigdb_sample(c, i);
        EXPECT_EQ(a.wordCount, b.wordCount);
        EXPECT_EQ(a.categoryId, b.categoryId);
        EXPECT_DOUBLE_EQ(a.norm, b.norm);
    }
    EXPECT_EQ(c->keyCount, db->addedCount);
    EXPECT_EQ(c->stopList->count, db->stopList->count);
}

TEST_F(SignaturesTest, HeaderChecksAndFixedPower) {
    AddSample(db, Words(0, 20), 1);
    db->config.power = 0.5;
    {
        termstest::Storage out(allocator, dir / "f.fs", true);
        ASSERT_EQ(sigdb_save(db, out.get(), 0), 0);
    }
    {
        termstest::Storage in(allocator, dir / "f.fs", false);
        SignatureDatabase* back = sigdb_open(allocator, nullptr, in.get(), 1, processor);
        ASSERT_NE(back, nullptr);
        // The file was written with 0.5 set in the configuration, yet the reopened database uses
        // 0.2: the power does not travel with the file.
        EXPECT_DOUBLE_EQ(back->config.power, 0.2);
        sigdb_free(back);
    }
    const std::vector<uint32_t> ids = {0x1400000, 0x1400001, 0x1400002, 0x1400004, 0x1400005};
    // The sections are held in memory, so each case starts from an intact copy and spoils one
    // thing.
    const auto sections = termstest::ReadSections(allocator, dir / "f.fs", ids);
    // A record of section 0x1400002 has its first posting at byte 4 and its posting count at byte
    // 12, both little-endian, while the version and the sample count are big-endian. Postings take
    // 16 bytes, so section size / 16 is the first index past the end. The sample count of 2 is
    // wrong because one sample was saved.
    const struct {
        const char* name;
        void (*mutate)(std::map<uint32_t, std::vector<uint8_t>>&);
    } cases[] = {
        {"version 1", [](auto& s) { flt::StoreBe32(s[0x1400000].data(), 1); }},
        {"posting range past the section",
         [](auto& s) { flt::StoreLe64(s[0x1400002].data() + 4, s[0x1400001].size() / 16); }},
        {"posting count past the section", [](auto& s) { flt::StoreLe64(s[0x1400002].data() + 12, 1u << 30); }},
        {"sample count past the section", [](auto& s) { flt::StoreBe32(s[0x1400005].data() + 8, 2); }},
        {"stop list missing", [](auto& s) { s.erase(0x1400004); }},
    };
    for (const auto& k : cases) {
        auto m = sections;
        k.mutate(m);
        termstest::WriteSections(allocator, dir / "m.fs", m);
        termstest::Storage in(allocator, dir / "m.fs", false);
        // A refused file gives null, so there is nothing to free here, and the leak check in
        // TearDown covers what the failed open allocated.
        EXPECT_EQ(sigdb_open(allocator, nullptr, in.get(), 1, processor), nullptr) << k.name;
    }
}

TEST_F(SignaturesTest, MergeNumbersAndMapsSamples) {
    for (int i = 0; i < 10; ++i) {
        AddSample(db, Words(i * 10, i * 10 + 10), 1);
    }
    SignatureDatabase* source = sigdb_create(allocator, nullptr, nullptr, processor);
    for (int i = 0; i < 3; ++i) {
        AddSample(source, Words(500 + i * 10, 510 + i * 10), 7);
    }
    CategoryIdMap* map = category_id_map_create(allocator);
    // The new id comes first and the source's id second: samples of category 7 arrive in `db` as
    // category 3.
    category_id_map_add(map, 3, 7);
    ASSERT_EQ(sigdb_merge(db, source, map), 0);
    ASSERT_EQ(db->sampleCount, 13u);
    // Merged samples follow the ten already there, taking indexes 10 to 12. The last is the
    // source's third, with words 520 to 529, which the search below finds under its new category.
    EXPECT_EQ(sigdb_sample(db, 12).categoryId, 3u);
    uint64_t category = 0;
    EXPECT_NEAR(Similarity(Words(520, 530), &category), 1.0, 1e-9);
    EXPECT_EQ(category, 3u);
    category_id_map_free(map);
    sigdb_free(source);
}

TEST_F(SignaturesTest, CompactSaveRefusesMoreThan65535Samples) {
    SampleSignature* s = Signature(Words(0, 8));
    ASSERT_NE(s, nullptr);
    // 65536 is one more than 16 bits can count. Adding the same signature again makes a new sample
    // each time, so one text of eight words, just above the minimum, is enough.
    for (int i = 0; i < 65536; ++i) {
        ASSERT_EQ(sigdb_add_sample(db, s, 1, nullptr, nullptr), 0);
    }
    sigdb_free_signature(allocator, s);
    termstest::Storage out(allocator, dir / "c.fs", true);
    EXPECT_EQ(sigdb_save(db, out.get(), 1), -1);
}

}  // namespace

namespace {

TEST_F(SignaturesTest, SampleIteratorWritesTheCompressedText) {
    // Ten different words plus two more "wa3" make 12 words and 10 lemmas, which is the first line
    // "12 10" expected below.
    AddSample(db, Words(0, 10) + "wa3 wa3", 1);
    AddSample(db, Words(20, 30), 2);
    SampleLemmaList* list = sigdb_sample_list(db);
    ASSERT_NE(list, nullptr);
    SampleIterator* it = SampleIterator::Create(list);
    ASSERT_NE(it, nullptr);
    std::string out;
    // The callback reports how many bytes it took. It captures nothing, so it can serve as a plain
    // function pointer, and the string is passed through `sink`.
    auto write = [](void* sink, const char* bytes, size_t n) -> int64_t {
        static_cast<std::string*>(sink)->append(bytes, n);
        return static_cast<int64_t>(n);
    };
    ASSERT_EQ(it->WriteText(write, &out), 0);
    EXPECT_EQ(out.substr(0, out.find('\n')), "12 10");
    EXPECT_EQ(out.substr(out.find('\n') + 1, 6), "wa3 3\n");  // the most frequent lemma first
    EXPECT_EQ(it->Category(), 1u);
    EXPECT_EQ(it->Next(), 0);
    EXPECT_EQ(it->Category(), 2u);
    // Stepping past the last sample fails, and from then on there is no current sample to write
    // either.
    EXPECT_EQ(it->Next(), -1);
    EXPECT_EQ(it->WriteText(write, &out), -1);
    // The iterator was created on the list, so it is freed first.
    SampleIterator::Free(it);
    sigdb_sample_list_free(list);
}

}  // namespace
