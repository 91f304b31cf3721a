// The terms base, matcher and signatures over the real linguistic processor: a UTF-8 processor
// that learns its words while the base is built, saved beside the terms and reopened in place.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "CFLingProc.h"
#include "CategoryCatalogue.h"
#include "FltCommon.h"
#include "FltTermsMatcher.h"
#include "LingProcPort.h"
#include "StopList.h"
#include "sigdb.h"
#include "terms_test_support.h"
#include "testing/filterbase/filter_base_builder.h"

namespace {

using termstest::Attr;

// Words of the real tokeniser: letters only, no consonant runs.
std::string Words(int from, int to) {
    // Builds a distinct word for each number in the half-open range, one syllable per decimal
    // digit and lowest digit first: 12 gives "zu" + "mi" + "ro" = "zumiro", and 0 gives the bare
    // "zu". The highest digit is non-zero, so 1 ("zuro") and 10 ("zukaro") stay apart.
    static const char* const kSyllables[] = {"ka", "ro", "mi", "te", "su", "lo", "ve", "pa", "di", "go"};
    std::string s;
    for (int i = from; i < to; ++i) {
        std::string w = "zu";
        for (int k = i; k > 0; k /= 10) w += kSyllables[k % 10];
        s += w + " ";
    }
    return s;
}

// Fixture that leaves `processor` null until a test sets it, either through Build or by calling
// lp_create itself. TearDown closes whatever processor is there, so a test must not close it.
class RealProcessorTest : public ::testing::Test {
protected:
    void SetUp() override { environment = lingproc_environment(codepages.get()); }
    void TearDown() override {
        // Results are released through the processor that made them, so this comes before
        // lp_close. The storage goes after the processor, because a processor opened in place
        // still reads from it.
        for (auto* h : holders) lp_free_result(processor, h);
        lp_close(processor);
        processor = nullptr;
        storage.reset();
        EXPECT_EQ(allocator.live_blocks(), 0u) << allocator.LeakReport();
    }

    // A new processor learns the words of the terms; both are saved into one storage, which is
    // then reopened read-only with the processor in place.
    void Build(const std::vector<std::pair<TermAttributes, std::string>>& terms, uint32_t transfer = 0) {
        // The ASSERT macros return from this function alone. After a failure here the calling test
        // goes on, with `processor` possibly still null.
        CFLingProcConfig config;
        lp_init_default_config(&config);
        CFLingProc* creator = lp_create(allocator, &environment, &config);
        ASSERT_NE(creator, nullptr);
        {
            // This scope ends the writer before the processor it was initialised with is closed,
            // and closes the output file before it is reopened below.
            FltTermsBaseWR wr(allocator);
            ASSERT_EQ(wr.Init(nullptr, creator->processor), 0);
            for (const auto& [attributes, text] : terms) ASSERT_GE(wr.Add(&attributes, text.c_str()), 0) << text;
            termstest::Storage out(allocator, dir / "t.fs", true);
            TermsBaseSaveOptions options{transfer, 0, 0, 0, 512000};
            ASSERT_EQ(wr.PrepareSave(out.get(), &options), 0);
            // The processor is saved after the terms were added, since adding them is what teaches
            // it their words. Saved earlier, it would lack words that the stored terms refer to by
            // id.
            ASSERT_EQ(lp_save(creator, out.get(), 0), 0);
        }
        lp_close(creator);
        storage = std::make_unique<termstest::Storage>(allocator, dir / "t.fs", false);
        processor = lp_open_shared(allocator, &environment, storage->get());
        ASSERT_NE(processor, nullptr);
        // The base is opened with the processor read from the same file, so the word ids in the
        // terms and those given to a text agree.
        ASSERT_EQ(ro.Open(processor->processor, storage->get()), 0);
    }
    // The holder is kept until TearDown, so the returned pointer stays valid for the rest of the
    // test and the caller frees nothing.
    const LingResult* Text(const std::string& subject, const std::string& body) {
        LingResultHolder* h = lp_process_parts(processor, 1 << 20, subject.data(), subject.size(), body.data(),
                                               body.size());
        EXPECT_NE(h, nullptr) << body;
        holders.push_back(h);
        return h != nullptr ? h->result : nullptr;
    }
    // Gives the ids of the matched terms in the matcher's order. A failure returns the marker
    // 0xdead, because an empty list is a valid answer meaning that nothing matched.
    std::vector<uint32_t> Found(const std::string& subject, const std::string& body) {
        const LingResult* text = Text(subject, body);
        std::vector<uint32_t> ids;
        if (text == nullptr || ro.Match(&matcher, text) != 0) return {0xdead};
        // The second four bytes of a stored term hold its id together with flag bits such as
        // TERM_LINKED, hence the mask. Ids start at 1 and follow the order of adding.
        for (int64_t i = 0; i < matcher.terms.size(); ++i)
            ids.push_back(flt::LoadLe32(matcher.terms.data()[i].term + 4) & TERM_ID_MASK);
        return ids;
    }

    // The allocator is declared first so that it is destroyed last, after the base and the matcher
    // built on it.
    vextest::CountingAllocator allocator;
    vextest::CodepageContext codepages;
    vextest::TempDir dir;
    LingEnvironment environment{};
    CFLingProc* processor = nullptr;
    std::unique_ptr<termstest::Storage> storage;
    FltTermsBaseRO ro{allocator};
    FltTermsMatcher matcher{allocator};
    std::vector<LingResultHolder*> holders;
};

TEST_F(RealProcessorTest, SavedBaseEnumeratesTheAddedTerms) {
    std::vector<std::pair<TermAttributes, std::string>> terms;
    const char* texts[] = {"cheap pills", "free money", "viagra", "act now", "click here", "limited offer",
                           "buy cheap pills", "winner", "prize", "claim your prize", "lottery", "casino bonus",
                           "casino", "bonus", "urgent reply", "bank account", "wire transfer", "money back",
                           "risk free", "no obligation"};
    uint16_t category = 1;
    for (const char* t : texts) {
        // Categories run 1, 2, 3, 1 and so on, and the third attribute follows as 3, 6, 9, so
        // neighbouring terms differ and a mix-up in order shows in the comparison of attributes.
        terms.push_back({Attr(category, 0x0F30, static_cast<uint8_t>(category * 3)), t});
        category = static_cast<uint16_t>(category % 3 + 1);
    }
    Build(terms);
    const auto header = storage->Section(0x1400020);
    ASSERT_EQ(header.size(), 192u);
    EXPECT_EQ(flt::LoadLe32(header.data()), 0x67AD01B5u);
    // Every word is lemmatised in more than one language, so second variants are stored too.
    EXPECT_GT(flt::LoadLe64(header.data() + 176), 20u);
    // This count is of the terms as added, so it stays at 20 however many variants the count
    // before it includes.
    EXPECT_EQ(flt::LoadLe64(header.data() + 184), 20u);
    std::vector<termstest::EnumeratedTerm> seen;
    ASSERT_EQ(ro.EnumTerms(termstest::Collect, &seen, false, false), 0);
    ASSERT_EQ(seen.size(), terms.size());
    for (size_t i = 0; i < terms.size(); ++i) {
        EXPECT_EQ(seen[i].text, terms[i].second);
        EXPECT_EQ(std::memcmp(&seen[i].attributes, &terms[i].first, 8), 0) << i;
    }
    // Opened in place, the processor lemmatises and the stored words keep their ids (without a
    // catalogue the longer term swallows the shorter one).
    EXPECT_EQ(Found("", "Buy cheap pills now"), std::vector<uint32_t>{7});
}

// Term ids here are 1 to 5 in the order listed, and the expected lists below refer to them.
TEST_F(RealProcessorTest, MatcherRules) {
    Build({{Attr(1), "cheap pills"},
           {Attr(1), "pills"},
           {Attr(2), "free money"},
           {Attr(3, 0x0230), "lottery"},
           {Attr(3, 0x0F34), "urgent"}});
    CategoryCatalogue* catalogue = cf_catalogue_create(allocator, nullptr);
    for (const char* name : {"pills", "money", "games"}) {
        // Zeroed flags mean that no category swallows at first, so overlapping terms are all
        // reported: "buy cheap pills today" gives both 1 and 2.
        CategoryInfo info{};
        info.name = name;
        cf_catalogue_add_root(catalogue, &info);
    }
    matcher.catalogue = catalogue;
    const struct {
        const char* subject;
        const char* body;
        std::vector<uint32_t> found;
    } cases[] = {
        {"", "buy cheap pills today", {1, 2}},
        {"", "get free, money now", {3}},  // a skipped comma does not break the term
        {"", "lottery", {}},               // where=subject, found in the body
        {"Lottery", "", {4}},
        {"", "urgent", {}},                // caps "all" against a lower-case word
        {"", "URGENT", {5}},
    };
    for (const auto& c : cases) EXPECT_EQ(Found(c.subject, c.body), c.found) << c.subject << "|" << c.body;
    // items[0] is the first root added, the category of terms 1 and 2. With the flag set, "cheap
    // pills" hides the "pills" inside it and {1, 2} shrinks to {1}.
    catalogue->items[0]->info.flags |= CATEGORY_SWALLOW;
    EXPECT_EQ(Found("", "buy cheap pills today"), std::vector<uint32_t>{1});
    // The matcher belongs to the fixture and outlives the catalogue, so its pointer is cleared
    // before the catalogue is freed.
    matcher.catalogue = nullptr;
    cf_catalogue_free(catalogue);
}

TEST_F(RealProcessorTest, SignaturesAndStopWords) {
    CFLingProcConfig config;
    lp_init_default_config(&config);
    // No terms are needed here, so Build is skipped. Storing the processor in the fixture lets
    // Text use it and leaves the closing to TearDown.
    processor = lp_create(allocator, &environment, &config);
    ASSERT_NE(processor, nullptr);
    SignatureDatabase* db = sigdb_create(allocator, codepages.get(), nullptr, processor);
    ASSERT_NE(db, nullptr);
    // The two ranges have no word in common, so a search for the first text must list one sample
    // and not two.
    for (const auto& [from, to] : {std::pair{0, 30}, std::pair{100, 130}}) {
        SampleSignature* s = sigdb_make_signature(db, Text("", Words(from, to)), 0);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(sigdb_add_sample(db, s, 4, nullptr, nullptr), 0);
        // The signature is freed as soon as it is added, so the later search works on what the
        // database keeps for itself.
        sigdb_free_signature(allocator, s);
    }
    SampleSignature* s = sigdb_make_signature(db, Text("", Words(0, 30)), 0);
    ASSERT_NE(s, nullptr);
    SampleMatchList* list = sigdb_find_similar(db, s, nullptr);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 1u);
    EXPECT_NEAR(list->items[0].similarity, 1.0, 1e-9);
    EXPECT_EQ(list->items[0].categoryId, 4u);
    sample_match_list_free(list);
    sigdb_free_signature(allocator, s);
    EXPECT_EQ(sigdb_make_signature(db, Text("", Words(0, 6)), 0), nullptr);  // minWords 7

    const struct {
        const char* word;
        int stop;
    } words[] = {{"wanna", 1}, {"\xD1\x87\xD1\x82\xD0\xBE\xD0\xB1", 1}, {"wanted", 0}};
    for (const auto& w : words) {
        uint32_t ids[4] = {};
        // A word may have several lemmas, up to the four slots given. At least one is required,
        // since the first id is looked up next.
        ASSERT_GE(processor->processor->LemmatizeWord(ids, 4, w.word, std::strlen(w.word)), 1) << w.word;
        // The stop list holds word ids, not spellings, so the ids must come from the processor the
        // database was created with.
        EXPECT_EQ(StopListContains(db->stopList, ids[0], 2), w.stop) << w.word;
    }
    // The database was created on the processor, so it is freed here, before TearDown closes that
    // processor.
    sigdb_free(db);
}

}  // namespace
