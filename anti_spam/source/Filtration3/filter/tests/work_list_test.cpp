/*
 * Covers the work list, the per-category scratch table of a filter run, from creation to merging
 * into a result. Two helper structs stand in for the catalogue and the filter: one answers
 * category lookups from a map, the other builds the entries in id order and passes findings up the
 * tree. The tests then evaluate those entries, drop and sort them, merge them into results and
 * check the return codes for null lists and failed allocations. Entry states run from 0 for
 * untouched and 1 for touched to 2 for matched and 3 for not reached.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "WorkList.h"
#include "WorkListCatalogue.h"
#include "testing/engine/counting_allocator.h"

namespace {

// A catalogue as the work list sees it: id -> facts.
struct TestCatalogue {
    std::map<uint16_t, CategoryFacts> categories;
    std::map<uint16_t, std::string> names;

    void Add(uint16_t id, uint16_t parent, const char* name, uint32_t rellimit = 40, uint32_t difflimit = 95,
             bool hidden = false) {
        // The facts keep a pointer into this stored string, so the name must be stored first. A
        // std::map does not move its elements, so the pointer survives later additions.
        names[id] = name;
        categories[id] = CategoryFacts{parent, hidden, names[id].c_str(), rellimit, difflimit, 0};
    }
    static bool Facts(const void* self, uint16_t id, CategoryFacts* out) {
        auto& c = static_cast<const TestCatalogue*>(self)->categories;
        auto it = c.find(id);
        // An unknown id leaves *out unwritten, so callers must look at the return value first.
        if (it == c.end()) return false;
        *out = it->second;
        return true;
    }
    // The view holds a plain pointer to this object, which must outlive it and stay where it is.
    CatalogueView view() const { return CatalogueView{this, &TestCatalogue::Facts}; }
};

// A work list with one entry per category in id order, as the filter builds it.
struct TestList {
    TestCatalogue catalogue;
    std::vector<WorkListEntry> entries;
    WorkList list{};

    // Call this after the last Add. The list points into the entries vector, and a later change to
    // the vector's size would leave that pointer stale.
    void Build() {
        entries.clear();
        for (auto& [id, facts] : catalogue.categories) {
            WorkListEntry e{};
            e.categoryId = id;
            e.relLimit = static_cast<int32_t>(facts.rellimit);
            e.diffRatio = facts.difflimit / 100.0;
            entries.push_back(e);
            // Set after push_back, so it is the position counted from 1, and 0 remains for a
            // category without an entry.
            facts.user = entries.size();
        }
        list.entries = entries.data();
        list.count = entries.size();
        list.capacity = entries.size();
        list.catalogue = catalogue.view();
        list.allocator = vex_default_allocator();
    }
    // The id must belong to the list, because work_list_entry returns null for an unknown one.
    WorkListEntry& at(uint16_t id) { return *work_list_entry(&list, id); }
    // A run's findings for one category, passed up the tree as the filter does.
    void Touch(uint16_t id, double weight, uint32_t strict = 0, double similarity = 0, double suppl = 0) {
        at(id).ownWeight += weight;
        at(id).ownSimilarity = std::max(at(id).ownSimilarity, similarity);
        // Starts at the category itself and follows parents until 0, which marks the top. Weights
        // and strict hits add up on the way, while similarity keeps its maximum. Own values stay
        // with the category where the finding was made.
        for (uint16_t c = id; c != 0; c = catalogue.categories[c].parent) {
            WorkListEntry& e = at(c);
            e.treeWeight += weight;
            e.treeSupplWeight += suppl;
            e.treeStrict += strict;
            e.bestSimilarity = std::max(e.bestSimilarity, similarity);
            e.state = 1;
        }
    }
};

TEST(RelLimitFactor, Segments) {
    // The cases sit on both sides of each break. From 30 to 60 the factor falls by 0.05 per unit,
    // then it jumps from 2.5 at 60 up to 2.9875 at 61, and again drops sharply between 100 and
    // 101. From 200 on it stays at 1.5.
    const std::pair<uint32_t, double> cases[] = {{0, 0},     {1, 5},     {30, 4},     {40, 3.5},  {60, 2.5},
                                                 {61, 2.9875}, {100, 2.5}, {101, 1.995}, {200, 1.5}, {300, 1.5}};
    for (auto [n, f] : cases) EXPECT_NEAR(RelLimitFactor(n), f, 1e-12) << n;
}

TEST(EvaluateCategory, ReasonsRatesAndTheTree) {
    TestList t;
    t.catalogue.Add(1, 0, "spam");
    t.catalogue.Add(10, 0, "strict");
    t.catalogue.Add(2, 10, "adv");
    t.catalogue.Add(3, 2, "deep");
    t.catalogue.Add(4, 0, "blocked", 1000);
    t.catalogue.Add(5, 4, "child", 1);
    t.catalogue.Add(6, 0, "zero", 0);
    t.catalogue.Add(7, 0, "nodiff", 40, 0);
    t.catalogue.Add(8, 0, "heavy", 40);
    t.catalogue.Add(9, 0, "alike", 40, 80);
    t.Build();
    t.Touch(1, 41);
    t.Touch(3, 0, 1);       // a strict term deep below
    t.Touch(5, 500);        // reached by weight, but its parent is not
    t.Touch(6, 3);          // rellimit 0: no division by zero
    t.Touch(8, 10000);
    t.Touch(9, 0, 0, 0.8);  // similarity exactly difflimit / 100
    // Marked by hand as touched with no findings at all. With difflimit 0 a similarity of 0 is
    // already enough, hence reason 1.
    t.at(7).state = 1;
    ASSERT_EQ(result_apply_matched(&t.list, 0), 0);

    // Reason 3 stands for weight, 2 for a strict term and 1 for similarity. The rate is the weight
    // as a percentage of rellimit times RelLimitFactor, capped at 95: for category 1, 41 / (40 *
    // 3.5) gives 29, and for category 4, 500 / (1000 * 1.5) gives 33. Category 5 exceeds its own
    // limit and shows 95, yet ends in state 3 because its parent was not reached.
    struct Expect {
        uint16_t id;
        uint32_t state, reason;
        int32_t rate;
    } expected[] = {{1, 2, 3, 29}, {2, 2, 2, 0}, {3, 2, 2, 0}, {4, 3, 0, 33}, {5, 3, 0, 95},
                    {6, 2, 3, 95}, {7, 2, 1, 0}, {8, 2, 3, 95}, {9, 2, 1, 0}, {10, 2, 2, 0}};
    for (const Expect& e : expected) {
        EXPECT_EQ(t.at(e.id).state, e.state) << e.id;
        EXPECT_EQ(t.at(e.id).reason, e.reason) << e.id;
        EXPECT_EQ(t.at(e.id).ratePercent, e.rate) << e.id;
    }
    EXPECT_EQ(result_apply_matched(nullptr, 0), -1);
}

TEST(EvaluateCategory, SupplementaryWeightCountsBelowTheTopOnly) {
    TestList t;
    t.catalogue.Add(1, 0, "top", 40);
    t.catalogue.Add(2, 1, "sub", 40);
    t.Build();
    // Touch adds both amounts to categories 1 and 2. The top must not count the 20, so it stays at
    // 30 against a limit of 40. The sub category would pass with 50, but a child cannot match
    // under a parent that did not.
    t.Touch(2, 30, 0, 0, 20);  // 30 main + 20 supplementary
    result_apply_matched(&t.list, 0);
    EXPECT_EQ(t.at(1).state, 3u);  // top keeps 30
    EXPECT_DOUBLE_EQ(t.at(1).treeWeight, 30);
    EXPECT_EQ(t.at(2).state, 3u);  // its parent is not reached
}

TEST(WorkListHelpers, DropUntouchedAndWeak) {
    TestList t;
    for (uint16_t id = 1; id <= 6; ++id) t.catalogue.Add(id, 0, ("c" + std::to_string(id)).c_str());
    t.Build();
    t.at(2).state = 1;
    t.at(3).state = 1;
    t.at(3).ownSimilarity = 0.7;  // exactly 0.7 is not weak
    t.at(4).state = 2;
    // Ordered comparisons with NaN are false, so a test for being below a threshold does not catch
    // this entry.
    t.at(4).bestSimilarity = NAN;  // not a number keeps the entry
    t.at(5).state = 3;
    t.at(5).treeStrict = 1;
    t.at(6).state = 1;  // touched but weak
    // The return value is the number of entries left, here all but category 1. Survivors move to
    // the front in their old order, so the checks read list.entries by index.
    EXPECT_EQ(term_list_drop_unmarked(&t.list), 5u);
    EXPECT_EQ(t.list.entries[0].categoryId, 2);
    EXPECT_EQ(term_list_drop_weak(&t.list), 3u);
    std::vector<uint16_t> ids;
    for (uint64_t i = 0; i < t.list.count; ++i) ids.push_back(t.list.entries[i].categoryId);
    EXPECT_EQ(ids, (std::vector<uint16_t>{3, 4, 5}));

    TestList none;
    none.catalogue.Add(1, 0, "a");
    none.Build();
    EXPECT_EQ(term_list_drop_unmarked(&none.list), 0u);
    EXPECT_EQ(term_list_drop_unmarked(nullptr), 0u);
    EXPECT_EQ(term_list_drop_weak(nullptr), 0u);
}

TEST(WorkListHelpers, MarkAndSortFollowsTheTree) {
    TestList t;
    t.catalogue.Add(1, 0, "zeta");
    t.catalogue.Add(2, 1, "beta");
    t.catalogue.Add(3, 0, "alpha");
    t.catalogue.Add(4, 1, "alpha");
    t.catalogue.Add(5, 3, "omega");
    t.Build();
    for (auto& e : t.entries) e.state = 2;
    // The lower state must put "omega" first, ahead of its own parent "alpha", which shows that
    // state outranks the tree order.
    t.at(5).state = 1;
    CatalogueView view = t.catalogue.view();
    term_list_mark_and_sort(&view, &t.list);
    std::vector<uint16_t> ids;
    for (uint64_t i = 0; i < t.list.count; ++i) {
        ids.push_back(t.list.entries[i].categoryId);
        // The stamp is the address of the view passed in, so it means something only while that
        // view exists.
        EXPECT_EQ(t.list.entries[i].stamp, &view);
    }
    // Among equal states the order follows names along the path: alpha, zeta, zeta/alpha,
    // zeta/beta.
    EXPECT_EQ(ids, (std::vector<uint16_t>{5, 3, 1, 4, 2}));  // state first, then parent before child, names

    EXPECT_LT(CategoryPathCompare(&view, 1, 2), 0);
    EXPECT_GT(CategoryPathCompare(&view, 2, 1), 0);
    EXPECT_LT(CategoryPathCompare(&view, 99, 1), 0);  // unknown first
    EXPECT_EQ(CategoryPathCompare(&view, 98, 99), 0);
    EXPECT_EQ(CategoryPathCompare(&view, 4, 4), 0);

    // The items start out of order and are sorted in place. They carry no state, so the tree order
    // alone decides.
    ContentFilterResultItem items[3] = {{2, 0, 0, 0, nullptr}, {3, 0, 0, 0, nullptr}, {1, 0, 0, 0, nullptr}};
    ContentFilterResult result{items, 3, 3, 0, 0, 0, nullptr};
    term_set_list_mark_and_sort(&view, &result);
    EXPECT_EQ(items[0].categoryId, 3);
    EXPECT_EQ(items[1].categoryId, 1);
    EXPECT_EQ(items[2].categoryId, 2);
}

TEST(WorkListHelpers, MergeModes) {
    vextest::CountingAllocator counting;
    TestList t;
    t.catalogue.Add(1, 0, "a", 40);
    t.catalogue.Add(2, 0, "b", 40);
    t.catalogue.Add(3, 0, "hidden", 40, 95, true);
    t.catalogue.Add(4, 0, "c", 40);
    t.Build();
    // The rate is worked out with a fixed limit of 40, which is the rellimit given to each
    // category above.
    auto set = [&](uint16_t id, uint32_t state, uint32_t reason, double weight) {
        t.at(id).state = state;
        t.at(id).reason = reason;
        t.at(id).treeWeight = weight;
        t.at(id).ratePercent = static_cast<int32_t>(RatePercent(weight, 40));
    };
    set(1, 2, 3, 50);
    set(2, 3, 0, 10);
    set(3, 2, 3, 90);
    set(4, 2, 1, 20);

    auto* result = static_cast<ContentFilterResult*>(VEXCalloc(counting.get(), sizeof(ContentFilterResult)));
    result->allocator = counting.get();
    // Categories 1 and 4 are taken over. Category 2 is in state 3 and category 3 is hidden, so
    // neither reaches the result, although the hidden one matched with the largest weight.
    ASSERT_EQ(result_merge_categories(&t.list, result, 0), 0);
    ASSERT_EQ(result->count, 2u);
    EXPECT_EQ(result->capacity, 16u);
    EXPECT_EQ(result->items[0].categoryId, 1);
    EXPECT_EQ(result->items[1].categoryId, 4);

    set(1, 2, 1, 100);
    set(2, 2, 2, 5);
    set(4, 2, 3, 10);
    ASSERT_EQ(result_merge_categories(&t.list, result, 1), 0);  // sums
    ASSERT_EQ(result->count, 3u);
    EXPECT_EQ(result->items[0].categoryId, 1);
    EXPECT_DOUBLE_EQ(result->items[0].weight, 150);
    // The rate follows the summed weight: 150 / (40 * 3.5) is 107 percent and is capped at 95. For
    // category 4, 20 + 10 = 30 gives 21.
    EXPECT_EQ(result->items[0].ratePercent, 95u);
    EXPECT_EQ(result->items[1].categoryId, 2);  // inserted in id order
    EXPECT_EQ(result->items[2].reason, 3);      // the larger reason
    EXPECT_DOUBLE_EQ(result->items[2].weight, 30);
    EXPECT_EQ(result->items[2].ratePercent, 21u);

    set(4, 2, 1, 70);
    // Category 4 rises from 30 to the run's 70, while category 1 keeps 150 because the run has
    // only 100.
    ASSERT_EQ(result_merge_categories(&t.list, result, 2), 0);  // keeps the larger
    EXPECT_DOUBLE_EQ(result->items[2].weight, 70);
    EXPECT_DOUBLE_EQ(result->items[0].weight, 150);

    ASSERT_EQ(result_merge_categories(&t.list, result, 0), 0);  // replaces
    EXPECT_EQ(result->count, 3u);
    EXPECT_DOUBLE_EQ(result->items[0].weight, 100);

    t.catalogue.categories.erase(2);  // a category of the run gone from the catalogue
    // Entry 2 is still matched in the list, but its facts can no longer be found, so the merge
    // reports failure.
    EXPECT_EQ(result_merge_categories(&t.list, result, 1), -1);
    // Frees the items and the result itself through result->allocator, which is why the result was
    // allocated from the heap.
    filter_result_free(result);
    filter_result_free(nullptr);
    EXPECT_EQ(counting.live_blocks(), 0u);
}

TEST(WorkListHelpers, MergeGrowsInSixteensAndFailsWhole) {
    vextest::CountingAllocator counting;
    TestList t;
    for (uint16_t id = 1; id <= 40; ++id) t.catalogue.Add(id, 0, ("c" + std::to_string(id)).c_str());
    t.Build();
    for (auto& e : t.entries) e.state = 2;
    ContentFilterResult result{nullptr, 0, 0, 0, 0, 0, counting.get()};
    // With no memory for the items the merge must fail and leave the count at 0, so the same
    // result can be used again below.
    counting.FailAll();
    EXPECT_EQ(result_merge_categories(&t.list, &result, 0), -1);
    EXPECT_EQ(result.count, 0u);
    counting.FailNone();
    ASSERT_EQ(result_merge_categories(&t.list, &result, 0), 0);
    EXPECT_EQ(result.count, 40u);
    // 48 is the smallest multiple of 16 that holds 40 items.
    EXPECT_EQ(result.capacity, 48u);
    // The result lives on the stack, so only its item array is freed and filter_result_free is not
    // used.
    VEXFree(counting.get(), result.items);
}

TEST(WorkList, ResetCloneAndEntry) {
    TestList t;
    t.catalogue.Add(3, 0, "a", 50, 80);
    t.catalogue.Add(9, 3, "b");
    t.Build();
    t.Touch(9, 5, 1);
    // Cloned before the reset, so the strict count checked in the copy further down proves that it
    // has its own entries.
    WorkList* copy = work_list_clone(&t.list);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->capacity, 2u);
    // Clears the findings of a run, while the limits taken from the catalogue, 50 and 0.8, are
    // still there afterwards.
    ASSERT_EQ(work_list_reset(&t.list), 0);
    EXPECT_EQ(t.at(9).state, 0u);
    EXPECT_EQ(t.at(9).treeWeight, 0);
    EXPECT_EQ(t.at(3).relLimit, 50);
    EXPECT_DOUBLE_EQ(t.at(3).diffRatio, 0.8);
    EXPECT_EQ(copy->entries[1].treeStrict, 1u);
    EXPECT_EQ(work_list_entry(&t.list, 77), nullptr);
    EXPECT_EQ(work_list_reset(nullptr), -1);
    EXPECT_EQ(work_list_free(copy), 0);
}

TEST(WorkList, CreatedOverTheCatalogueInIdOrder) {
    vextest::CountingAllocator counting;
    CatalogueDescription description;
    InitCatalogueDefaults(&description);
    CategoryCatalogue* catalogue = cf_catalogue_create(counting.get(), &description);
    ASSERT_NE(catalogue, nullptr);
    CategoryInfo info{};
    info.rellimit = 40;
    info.difflimit = 95;
    info.name = "spam";
    CatalogueCategory* spam = cf_catalogue_add_root(catalogue, &info);
    info.name = "ham";
    info.difflimit = 50;
    CatalogueCategory* ham = cf_catalogue_add_root(catalogue, &info);
    // The info struct is reused, so adv also takes the difflimit of 50 set for ham. That is where
    // the ratio of 0.5 below comes from.
    info.name = "adv";
    info.rellimit = 7;
    CatalogueCategory* adv = cf_category_add_child(spam, &info);
    ASSERT_TRUE(spam && ham && adv);

    WorkList* list = work_list_create(counting.get(), catalogue);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 3u);
    for (uint64_t i = 0; i < list->count; ++i) {
        // Each category's user slot holds its position in the list counted from 1, which ties the
        // catalogue to this one list.
        EXPECT_EQ(cf_category_user(cf_catalogue_get(catalogue, list->entries[i].categoryId)), i + 1);
        if (i > 0) EXPECT_LT(list->entries[i - 1].categoryId, list->entries[i].categoryId);
    }
    WorkListEntry* entry = work_list_entry(list, cf_category_id(adv));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->relLimit, 7);
    EXPECT_DOUBLE_EQ(entry->diffRatio, 0.5);
    EXPECT_EQ(work_list_create(counting.get(), catalogue), nullptr);  // the slots are taken
    // The refused second creation must leave the existing slots alone, so ham still points at
    // position 2.
    EXPECT_EQ(cf_category_user(ham), 2u);
    CatalogueView view = catalogue_view(catalogue);
    EXPECT_LT(CategoryPathCompare(&view, cf_category_id(spam), cf_category_id(adv)), 0);
    EXPECT_LT(CategoryPathCompare(&view, cf_category_id(ham), cf_category_id(spam)), 0);
    // The list is released before the catalogue it was created over.
    work_list_free(list);
    cf_catalogue_free(catalogue);
    EXPECT_EQ(counting.live_blocks(), 0u);
}

}  // namespace
