// The content filter and the content digests over bases built with the real processor.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "CFLibraryInterface.h"
#include "ContentDigests.h"
#include "ContentFilter.h"
#include "fstorage.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/filterbase/filter_base_builder.h"
#include "testing/temp_dir.h"

namespace {

using vextest::FilterWord;
using vextest::FilterWords;

// The program is put between single quotes for the shell, so it must not contain one itself.
// Trailing newlines are dropped, and a pipe that can't be opened gives an empty string.
std::string Python(const std::string& program) {
    FILE* pipe = popen(("python3 -c '" + program + "'").c_str(), "r");
    std::string out;
    char buffer[256];
    while (pipe != nullptr && fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    if (pipe != nullptr) pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The expected digest comes from Python's hashlib, independent of the code under test. Each byte
// is passed as \xNN, so that quotes, spaces and newlines in the text get through both the shell
// and the Python literal unchanged.
std::string Md5Hex(const std::string& text) {
    std::string literal;
    for (unsigned char c : text) {
        char cell[8];
        snprintf(cell, sizeof cell, "\\x%02x", c);
        literal += cell;
    }
    return Python("import hashlib; print(hashlib.md5(b\"" + literal + "\").hexdigest())");
}

// Lowercase with two digits a byte, the form hexdigest prints, so the two can be compared as
// strings.
std::string Hex(const uint8_t* bytes, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        char cell[4];
        snprintf(cell, sizeof cell, "%02x", bytes[i]);
        out += cell;
    }
    return out;
}

// Borrows the string's buffer. The string has to outlive the part, which is why the tests keep
// each body in a named variable.
TextPart Part(const std::string& text) { return TextPart{text.data(), text.size(), nullptr, 0}; }

// Builds a database and opens a filter over it for each test, all through a counting allocator, so
// a test that forgets to free a result fails in TearDown.
class ContentFilterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Arranged so that one message can reach a category in each way: money by its sample,
        // phish by a single strict term, spam/pills by term weight. The casino term sits two
        // levels down under categories marked with true, which must not show up in results.
        layout.categories = {{"spam"}, {"spam/pills"}, {"spam/hidden", 40, 95, true}, {"spam/hidden/deep", 40, 95, true},
                           {"phish"}, {"money", 40, 90}};
        layout.terms = {{"spam/pills", "cheap pills", 0x0F30, 200},
                      {"spam/hidden/deep", "casino", 0x0F30, 200},
                      {"phish", "bank account", 0x1F30, 1}};
        layout.samples = {{"money", "", FilterWords(0, 30)}};
        vextest::BuildFilterBase(dir / "db.fs", layout, owner);
        filter = filter_open(allocator, &owner, (dir / "db.fs").c_str());
        // A fatal failure here skips the test body, but TearDown still runs and closes a null
        // filter, which filter_close accepts.
        ASSERT_NE(filter, nullptr);
    }
    void TearDown() override {
        // Closed before the count, since the filter's own blocks would otherwise be reported as
        // leaks.
        filter_close(filter);
        EXPECT_EQ(allocator.live_blocks(), 0u) << allocator.LeakReport();
    }
    // Ids are looked up through the layout, so tests don't depend on the numbers the builder gives
    // out.
    uint16_t Id(const char* path) { return vextest::CategoryIdOf(layout, path); }
    // Category id to {reason, rate}.
    static std::map<uint16_t, std::pair<int, uint32_t>> Reached(const ContentFilterResult* r) {
        // Weights are left out, so comparing two of these maps compares reasons and rates only.
        std::map<uint16_t, std::pair<int, uint32_t>> out;
        for (uint64_t i = 0; i < r->count; ++i) out[r->items[i].categoryId] = {r->items[i].reason, r->items[i].ratePercent};
        return out;
    }
    // Points into the result, so it is good only until the next run into that result or its
    // release. Null when the category wasn't reached.
    const ContentFilterResultItem* Item(const ContentFilterResult* r, const char* path) {
        for (uint64_t i = 0; i < r->count; ++i)
            if (r->items[i].categoryId == Id(path)) return &r->items[i];
        return nullptr;
    }

    vextest::CountingAllocator allocator;
    vextest::CodepageContext codepages;
    // Taken from codepages, which must therefore be declared, and so constructed, first.
    FilterDbOwner owner = codepages.Owner();
    vextest::TempDir dir;
    vextest::FilterBaseLayout layout;
    ContentFilter* filter = nullptr;
};

// Reason 1 stands for a sample match, 2 for a strict term and 3 for weight. The second half runs
// into the same result again to show the three modes: 0 replaces, 1 adds, 2 keeps the larger
// weight.
TEST_F(ContentFilterTest, MessageReachesCategoriesBySampleStrictTermAndWeight) {
    const std::string subject = "Offer", body = FilterWords(0, 30) + "cheap pills bank account casino";
    const TextPart s = Part(subject), b = Part(body);
    ContentFilterResult* result = filter_process(filter, &s, &b, nullptr, 0);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->status, 0u);
    const auto reached = Reached(result);
    EXPECT_EQ(reached.at(Id("money")).first, 1);
    EXPECT_EQ(reached.at(Id("phish")).first, 2);
    EXPECT_EQ(reached.at(Id("spam/pills")).first, 3);
    EXPECT_EQ(reached.at(Id("spam")).first, 3);  // through its child's weight
    // casino is in the body, yet neither its category nor the parent may be listed.
    EXPECT_EQ(reached.count(Id("spam/hidden")) + reached.count(Id("spam/hidden/deep")), 0u);
    for (const auto& [id, reason_rate] : reached) EXPECT_LE(reason_rate.second, 95u) << id;
    // The run's findings stay in the filter.
    EXPECT_GE(filter->foundTermCount, 3u);
    ASSERT_NE(filter->sampleMatches, nullptr);
    EXPECT_EQ(filter->sampleMatches->count, 1u);
    // Copied out as a number, because the following runs rewrite the items.
    const double weight = Item(result, "spam/pills")->weight;

    ContentFilterResult* summed = filter_process(filter, &s, &b, result, 1);
    EXPECT_DOUBLE_EQ(Item(summed, "spam/pills")->weight, 2 * weight);
    const std::string shorter = "cheap pills";
    const TextPart weaker = Part(shorter);  // a shorter text with the same term weighs more
    // The result holds 2 x weight from the summed run. The short text alone stays below that, as
    // the mode 0 run below shows, so mode 2 must leave the stored value as it is.
    filter_process(filter, nullptr, &weaker, result, 2);
    const double larger = Item(result, "spam/pills")->weight;
    EXPECT_DOUBLE_EQ(larger, 2 * weight);
    filter_process(filter, nullptr, &weaker, result, 0);
    EXPECT_LT(Item(result, "spam/pills")->weight, larger);
    EXPECT_EQ(Item(result, "money"), nullptr);  // mode 0 replaced the items
    filter_result_free(result);
}

// Found-term texts are written over from run to run; each run must list only its own terms.
TEST_F(ContentFilterTest, FoundTermTextsOfEachRun) {
    // Reads the terms from the filter, not from the result, and copies them as strings because the
    // next run writes over them. Sorting makes the comparison independent of the order in which
    // terms are found.
    const auto texts = [&](const std::string& body) {
        const TextPart b = Part(body);
        ContentFilterResult* result = filter_process(filter, nullptr, &b, nullptr, 0);
        std::vector<std::string> out;
        for (uint64_t i = 0; i < filter->foundTermCount; ++i) out.emplace_back(filter->foundTerms[i].text);
        std::sort(out.begin(), out.end());
        filter_result_free(result);
        return out;
    };
    const std::vector<std::string> both = {"bank account", "cheap pills"}, one = {"casino"};
    // The number of terms goes 2, 1, 3, 0, 1, so a count or text left over from a longer run would
    // appear in the shorter one after it.
    EXPECT_EQ(texts("cheap pills and a bank account"), both);
    EXPECT_EQ(texts("casino"), one);
    EXPECT_EQ(texts("a casino, cheap pills, a bank account"),
              (std::vector<std::string>{"bank account", "casino", "cheap pills"}));
    EXPECT_EQ(texts("nothing here"), std::vector<std::string>{});
    EXPECT_EQ(texts("casino"), one);
}

// A zeroed filter counts as closed and is treated like a null one: a result passed in comes back
// with status 1 and no items, and with none passed in the answer is null.
TEST_F(ContentFilterTest, InvalidFiltersAndEmptyTexts) {
    ContentFilterResult given{};
    given.count = 3;
    ContentFilter closed{};
    const std::string body = "cheap pills";
    const TextPart b = Part(body);
    for (ContentFilter* f : {&closed, static_cast<ContentFilter*>(nullptr)}) {
        // Set again on each pass, so that the zero checked below comes from this call and not from
        // the previous one.
        given.count = 3;
        EXPECT_EQ(filter_process(f, nullptr, &b, &given, 0), &given);
        EXPECT_EQ(given.status, 1u);
        EXPECT_EQ(given.count, 0u);
    }
    EXPECT_EQ(filter_process(nullptr, nullptr, &b, nullptr, 0), nullptr);
    // Having neither subject nor body is not an error: the run succeeds with status 0 and no
    // items.
    ContentFilterResult* empty = filter_process(filter, nullptr, nullptr, nullptr, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->status, 0u);
    EXPECT_EQ(empty->count, 0u);
    filter_result_free(empty);
    EXPECT_EQ(filter_close(nullptr), 0);
    EXPECT_EQ(filter_is_utf8(filter), 1);

    // Over a storage the caller opened and keeps.
    fstorage* storage = fstorage_create(allocator);
    ASSERT_EQ(fstorage_connect_shared(storage, (dir / "db.fs").c_str(), nullptr), 0);
    ContentFilter* over_storage = filter_open_fs(allocator, &owner, storage);
    ASSERT_NE(over_storage, nullptr);
    ContentFilterResult* reached = filter_process(over_storage, nullptr, &b, nullptr, 0);
    EXPECT_EQ(Reached(reached).count(Id("spam/pills")), 1u);
    filter_result_free(reached);
    EXPECT_EQ(filter_close(over_storage), 0);
    // Closing the filter leaves the storage connected in read mode, so the caller still has to
    // destroy it.
    EXPECT_EQ(fstorage_get_mode(storage), FSTORAGE_MODE_READ);
    fstorage_destroy(storage);

    vextest::LogCapture log;
    EXPECT_EQ(filter_open(allocator, &owner, (dir / "missing.fs").c_str()), nullptr);
    EXPECT_TRUE(log.Contains("filterdb_open_ro_check failed"));
    EXPECT_EQ(filter_open_fs(allocator, &owner, nullptr), nullptr);
    EXPECT_TRUE(log.Contains("filter_open_fs: filterdb_open_ro_check_fs failed"));
}

// Gives each of 300 categories a word of its own and puts all the words in one body, so that both
// the category results and the found terms have to grow during a run.
TEST(ContentFilterGrowth, ThreeHundredCategoriesInOneRun) {
    vextest::CountingAllocator allocator;
    vextest::CodepageContext codepages;
    const FilterDbOwner owner = codepages.Owner();
    vextest::TempDir dir;
    vextest::FilterBaseLayout layout;
    std::string body;
    for (int i = 0; i < 300; ++i) {
        layout.categories.push_back({"c" + std::to_string(i)});
        layout.terms.push_back({"c" + std::to_string(i), FilterWord(1000 + i), 0x1F30, 10});
        body += FilterWord(1000 + i) + " ";
    }
    vextest::BuildFilterBase(dir / "db.fs", layout, owner);
    ContentFilter* filter = filter_open(allocator, &owner, (dir / "db.fs").c_str());
    ASSERT_NE(filter, nullptr);
    const TextPart b = Part(body);
    ContentFilterResult* result = filter_process(filter, nullptr, &b, nullptr, 0);
    EXPECT_EQ(result->status, 0u);
    EXPECT_EQ(result->count, 300u);
    EXPECT_EQ(filter->categoryResultCount, 300u);
    // One growth step is enough, as 896 entries hold the 300 that are needed.
    EXPECT_EQ(filter->categoryResultCapacity, 896u);  // (256 / 128 + 5) x 128
    EXPECT_EQ(filter->foundTermCapacity, 896u);
    filter_result_free(result);
    filter_close(filter);
    EXPECT_EQ(allocator.live_blocks(), 0u) << allocator.LeakReport();
}

// The type-4 record is the MD5 of the kept words, each followed by a space, with a newline at the
// end. The type-5 record is the MD5 of the word list, a line of word and count for each repeated
// word.
TEST_F(ContentFilterTest, DigestsOfTheKeptWords) {
    // Eight words twice and six once: 8 lines of the word list (more than 6) give a type-5 record.
    std::string body, expected_text, expected_lines;
    for (int i = 0; i < 8; ++i) body += FilterWord(500 + i) + " " + FilterWord(500 + i) + " ";
    for (int i = 0; i < 6; ++i) body += FilterWord(600 + i) + " ";
    for (int i = 0; i < 8; ++i) expected_text += FilterWord(500 + i) + " " + FilterWord(500 + i) + " ";
    for (int i = 0; i < 6; ++i) expected_text += FilterWord(600 + i) + " ";
    expected_text += "\n";
    // The six words used once get no line, so the list has 8 lines and not 14.
    for (int i = 0; i < 8; ++i) expected_lines += FilterWord(500 + i) + " 2\n";
    ContentDigest records[3] = {};
    ASSERT_EQ(NormalizeText(filter, "", 0, body.data(), body.size(), 6, records, 2), 2);
    EXPECT_EQ(records[0].type, 4);
    // Comparing digests checks the normalized text byte for byte, including the last space and the
    // newline.
    EXPECT_EQ(Hex(records[0].md5, 16), Md5Hex(expected_text));
    EXPECT_EQ(records[1].type, 5);
    EXPECT_EQ(Hex(records[1].md5, 16), Md5Hex(expected_lines));

    // Six repeated words give six lines: no type-5 record.
    std::string six;
    for (int i = 0; i < 6; ++i) six += FilterWord(500 + i) + " " + FilterWord(500 + i) + " ";
    six += FilterWords(600, 606);
    EXPECT_EQ(NormalizeText(filter, "", 0, six.data(), six.size(), 6, records, 2), 1);
    EXPECT_EQ(records[0].type, 4);

    // This body yields two records, so room for one is refused with -1 and not answered with a
    // shortened list. A null array and a closed filter give -1 too.
    EXPECT_EQ(NormalizeText(filter, "", 0, body.data(), body.size(), 6, records, 1), -1);
    EXPECT_EQ(NormalizeText(filter, "", 0, FilterWords(0, 6).data(), 0, 2, records, 2), -1);  // fewer than 7 words
    EXPECT_EQ(NormalizeText(filter, "", 0, body.data(), body.size(), 6, nullptr, 2), -1);
    ContentFilter closed{};
    EXPECT_EQ(NormalizeText(&closed, "", 0, body.data(), body.size(), 6, records, 2), -1);
}

// Goes through the library interface, where the filter is an untyped handle, and expects the same
// behaviour as from the direct functions.
TEST_F(ContentFilterTest, InterfaceSlots) {
    // The interface takes a non-const context, while the codepage helper hands out a const one.
    dynamic_context_t* context = const_cast<dynamic_context_t*>(codepages.get());
    CFLibraryInterface cf(allocator, context);
    void* f = cf.filter_open(allocator, context, (dir / "db.fs").c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(cf.IsUtf8Mode(f), 1);
    EXPECT_EQ(cf.IsUtf8Mode(nullptr), 0);
    const std::string body = "cheap pills";
    const TextPart b = Part(body);
    ContentFilterResult* result = cf.FilterText(f, nullptr, &b, nullptr, 0);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(Reached(result).count(Id("spam/pills")), 1u);
    cf.FreeResult(result);
    CatalogueCategory* root = cf.GetRootCategory(f);
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(cf.GetCategoryName(root), "spam");
    EXPECT_STREQ(cf.GetCategoryName(cf.GetCategoryById(f, Id("money"))), "money");
    // The rate is a fraction, while the layout gives money the percentages 40 and 90: 0.95 lies
    // above both and counts as reached, 0.5 lies only above the lower one and doesn't.
    EXPECT_EQ(cf.CategoryRateReached(f, Id("money"), 0.95), 1);
    EXPECT_EQ(cf.CategoryRateReached(f, Id("money"), 0.5), 0);
    ContentDigest records[2];
    const std::string text = FilterWords(0, 10);
    // Ten different words give no repeated-word lines, so only one record comes back.
    EXPECT_EQ(cf.NormalizeText(f, "", 0, text.data(), text.size(), 2, records, 2), 1);
    EXPECT_EQ(cf.filter_close(f), 0);

    char* normal = nullptr;
    size_t length = 0;
    // Angle brackets keep the punctuation as a word of its own, "cheap , pills"; without them the
    // comma is dropped.
    for (const auto& [term, expected] : {std::pair{"<cheap, pills>", "cheap , pills"}, {"cheap, pills", "cheap pills"}}) {
        EXPECT_EQ(cf.NormalizeTermText(allocator, context, term, &normal, &length, 0, 0, 1, 1033, 0), 0);
        EXPECT_STREQ(normal, expected);
        EXPECT_EQ(length, strlen(expected));
        // The text was allocated through the allocator passed in, so it is freed through the same
        // one; TearDown would report it otherwise.
        VEXFree(allocator, normal);
    }
}

// Filters over one database file and over a second one, each used by its own thread.
TEST_F(ContentFilterTest, ParallelFiltersGiveTheSerialResults) {
    vextest::BuildFilterBase(dir / "other.fs", layout, owner);
    // Two filters share one file and the third reads a copy built from the same layout, so one
    // serial run gives the expected results for all three.
    const std::string paths[] = {(dir / "db.fs").string(), (dir / "db.fs").string(), (dir / "other.fs").string()};
    std::vector<std::string> bodies;
    // The window of thirty words slides by one each time, so bodies share less and less with the
    // sample words 0 to 30, while the ending alternates between the terms.
    for (int i = 0; i < 20; ++i) bodies.push_back(FilterWords(i, i + 30) + (i % 2 ? "cheap pills" : "bank account casino"));
    // Stores one map per body in order, so whole runs can be compared with ==.
    auto run = [&](ContentFilter* f, std::vector<std::map<uint16_t, std::pair<int, uint32_t>>>* out) {
        for (const std::string& body : bodies) {
            const TextPart b = Part(body);
            ContentFilterResult* r = filter_process(f, nullptr, &b, nullptr, 0);
            out->push_back(Reached(r));
            filter_result_free(r);
        }
    };
    std::vector<std::map<uint16_t, std::pair<int, uint32_t>>> serial;
    // Done on the fixture's filter before any thread starts.
    run(filter, &serial);
    std::vector<ContentFilter*> filters;
    for (const std::string& path : paths) {
        // All the filters use the fixture's allocator, so it has to cope with calls from several
        // threads at once.
        filters.push_back(filter_open(allocator, &owner, path.c_str()));
        ASSERT_NE(filters.back(), nullptr);
    }
    // One slot for each path, so a fourth path needs a larger array. Each thread writes only to
    // its own vector, which is why no lock is needed.
    std::vector<std::map<uint16_t, std::pair<int, uint32_t>>> parallel[3];
    std::vector<std::thread> threads;
    for (size_t i = 0; i < filters.size(); ++i) threads.emplace_back(run, filters[i], &parallel[i]);
    // Every thread must have ended before its vector is read and its filter is closed.
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < filters.size(); ++i) {
        EXPECT_EQ(parallel[i], serial) << paths[i];
        filter_close(filters[i]);
    }
}

}  // namespace
