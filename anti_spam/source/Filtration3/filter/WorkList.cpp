/*
 * Decides which categories of a tree a message has reached and carries those over into its result
 * list. Matched entries are evaluated from their topmost undecided ancestor downwards, and an
 * ancestor that was not reached blocks everything below it. Entries are found through the 1-based
 * index kept in the catalogue, so evaluation must come before the functions that drop or sort
 * entries. The merge in turn needs entries and result items in ascending category id, an order
 * that the tree sorts give up.
 */
#include "WorkList.h"

#include <string.h>

#include <algorithm>
#include <cmath>

#include "DIdavo/VexMemory.h"
#include "filter_limits.h"
#include "sigdb.h"

namespace {

bool Facts(const CatalogueView& view, uint16_t id, CategoryFacts* out) {
    return view.facts != nullptr && view.facts(view.catalogue, id, out);
}

}  // namespace

// The multiplier that turns a limit into the weight counting as 100 percent. It is 5 for a limit
// of 1, 4 for 30, 2.5 for 60 and for 100, and 1.5 from 200 upwards.
double RelLimitFactor(uint32_t n) {
    if (n == 0) return 0;
    if (n == 1) return 5;
    if (n <= 30) return 5 - (n - 1) / 29.0;
    if (n <= 60) return 4 - (n - 30) * 0.05;
    // The cast matters: n is at most 100 here and unsigned, so without it the subtraction would
    // wrap. For 80 it gives 2.5 + 20 * 0.0125 = 2.75.
    if (n <= 100) return 2.5 - (static_cast<double>(n) - 100) * 0.0125;
    if (n <= 200) return 1.5 - (static_cast<double>(n) - 200) * 0.005;
    return 1.5;
}

namespace {

// The whole number of the value, capped by an unsigned comparison: anything above 95 (and anything
// negative) is 95; a zero divisor gives 95 for any weight and 0 for none.
uint32_t CapRate(double weight, double divisor, double bias) {
    if (divisor == 0) return weight > 0 ? 95 : 0;
    double value = weight / divisor * 100 + bias;
    // Written as a negation so that a value that is not a number also ends up as 95.
    if (!(value >= 0 && value < 96)) return 95;
    uint32_t rate = static_cast<uint32_t>(value);
    return rate > 95 ? 95 : rate;
}

}  // namespace

// A limit of 30 has the factor 4, so 120 is the full weight and a weight of 60 gives 50 percent.
uint32_t RatePercent(double weight, uint32_t rellimit) {
    return CapRate(weight, RelLimitFactor(rellimit) * rellimit, 0);
}

// The entries go first, because their pointer and the allocator are read from the list. The
// indexes stored in the catalogue are not cleared here.
int work_list_free(WorkList* list) {
    if (list == nullptr) return 0;
    VEXFree(list->allocator, list->entries);
    VEXFree(list->allocator, list);
    return 0;
}

WorkList* work_list_clone(const WorkList* list) {
    if (list == nullptr) return nullptr;
    auto* copy = static_cast<WorkList*>(VEXCalloc(list->allocator, sizeof(WorkList)));
    if (copy == nullptr) return nullptr;
    *copy = *list;
    // The struct copy brought along the source's array pointer, which the copy must not share.
    // Entry order is preserved below, so the catalogue's indexes fit the clone as well.
    copy->entries = nullptr;
    copy->capacity = list->count;
    if (list->count != 0) {
        copy->entries = vex::NewArray<WorkListEntry>(list->allocator, list->count);
        if (copy->entries == nullptr) {
            VEXFree(list->allocator, copy);
            return nullptr;
        }
        memcpy(copy->entries, list->entries, list->count * sizeof(WorkListEntry));
    }
    return copy;
}

// Keeps the id and the two limits of each entry and zeroes the rest, so that every category is
// untouched again. Positions do not change and lookups stay valid.
int work_list_reset(WorkList* list) {
    if (list == nullptr || list->entries == nullptr) return -1;
    for (uint64_t i = 0; i < list->count; ++i) {
        WorkListEntry& e = list->entries[i];
        WorkListEntry kept{};
        kept.categoryId = e.categoryId;
        kept.relLimit = e.relLimit;
        kept.diffRatio = e.diffRatio;
        e = kept;
    }
    return 0;
}

WorkListEntry* work_list_entry(WorkList* list, uint16_t category) {
    CategoryFacts facts;
    if (list == nullptr || !Facts(list->catalogue, category, &facts)) return nullptr;
    // Index 3 means entries[2], and 0 means the category has no entry. The entry's own id is not
    // compared, so after entries have moved the index would find another category.
    if (facts.user == 0 || facts.user > list->count) return nullptr;
    return &list->entries[facts.user - 1];
}

double EvaluateCategory(WorkList* list, uint16_t category, double carry) {
    WorkListEntry* entry = work_list_entry(list, category);
    // A decided category keeps its verdict and the caller gets its own carry back, as it does for
    // an unknown one.
    if (entry == nullptr || entry->state == 2 || entry->state == 3) return carry;
    // Ancestors decide first; walk up to the first one already decided (or the top).
    uint16_t chain[64];
    int depth = 0;
    CategoryFacts facts;
    uint16_t id = category;
    // Collects the undecided ancestors, nearest first. The depth limit also ends the walk if
    // parents ever form a loop.
    while (Facts(list->catalogue, id, &facts) && facts.parent != 0 && depth < kMaxCategoryDepth) {
        WorkListEntry* parent = work_list_entry(list, facts.parent);
        if (parent == nullptr || parent->state == 2 || parent->state == 3) break;
        if (depth == 64) {
            // Deeper than any real catalogue: decide the upper levels first, by recursion.
            carry = EvaluateCategory(list, facts.parent, carry);
            break;
        }
        chain[depth++] = facts.parent;
        id = facts.parent;
    }
    double d = carry;
    auto decide = [&](uint16_t current) {
        WorkListEntry* e = work_list_entry(list, current);
        // Each entry is decided once; a second pass would add the supplementary weight again.
        if (e == nullptr || e->state == 2 || e->state == 3) return;
        CategoryFacts f;
        bool blocked = false;
        if (Facts(list->catalogue, current, &f) && f.parent != 0) {
            WorkListEntry* parent = work_list_entry(list, f.parent);
            // A parent that was not reached rules its child out, whatever the child's own scores
            // are.
            if (parent != nullptr && parent->state == 3) {
                e->state = 3;
                blocked = true;
            } else {
                // Only categories with a parent receive the supplementary weight. With a weight of
                // 20, a supplement of 15 and a limit of 30, such a category has 35 and is reached,
                // while one at the top level stays at 20 and is not.
                e->treeWeight += e->treeSupplWeight;
            }
        }
        if (!blocked) {
            // The first test that holds sets the reason, so similarity takes precedence over
            // strict terms and these over weight. Similarity may equal its limit, but weight must
            // exceed it.
            if (e->bestSimilarity >= e->diffRatio) {
                e->state = 2;
                e->reason = 1;
            } else if (e->treeStrict != 0) {
                e->state = 2;
                e->reason = 2;
            } else if (e->treeWeight > e->relLimit) {
                e->state = 2;
                e->reason = 3;
            } else {
                e->state = 3;
            }
        }
        uint32_t rellimit = static_cast<uint32_t>(e->relLimit);
        d = RelLimitFactor(rellimit) * rellimit;
        // The tiny bias lifts a quotient that rounding left just under a whole number, so that
        // truncation does not lose a percent. The rate is also stored for blocked entries.
        e->ratePercent = static_cast<int32_t>(CapRate(e->treeWeight, d, 1e-10));
    };
    // The chain holds the nearest parent first, so it is run backwards: each decision reads the
    // finished state of the level above.
    for (int i = depth - 1; i >= 0; --i) decide(chain[i]);
    decide(category);
    return d;
}

int CategoryPathCompare(const CatalogueView* view, uint16_t a, uint16_t b) {
    constexpr int kLevels = 72;
    uint16_t pa[kLevels], pb[kLevels];
    // Writes the ids from the category up to its top level and returns how many there are.
    auto path = [&](uint16_t id, uint16_t* out) {
        int n = 0;
        CategoryFacts f;
        while (id != 0 && n < kLevels && Facts(*view, id, &f)) {
            out[n++] = id;
            id = f.parent;
        }
        return n;
    };
    CategoryFacts fa, fb;
    bool known_a = view != nullptr && Facts(*view, a, &fa);
    bool known_b = view != nullptr && Facts(*view, b, &fb);
    // An unknown id sorts before a known one, and two unknown ids count as equal.
    if (!known_a || !known_b) return known_a == known_b ? 0 : known_a ? 1 : -1;
    int na = path(a, pa), nb = path(b, pb);
    // Both paths end with their top level, so the comparison starts at the back. For B and C under
    // the same A, the first step finds A equal and the second compares the names of B and C.
    for (int i = na - 1, j = nb - 1; i >= 0 && j >= 0; --i, --j) {
        if (pa[i] != pb[j]) {
            CategoryFacts x, y;
            Facts(*view, pa[i], &x);
            Facts(*view, pb[j], &y);
            int c = strcmp(x.name, y.name);
            if (c != 0) return c;
            return pa[i] < pb[j] ? -1 : 1;  // same name on one level: keep a strict order
        }
    }
    // One path is the beginning of the other, so the shorter one, the ancestor, comes first.
    return na == nb ? 0 : na < nb ? -1 : 1;
}

uint64_t term_list_drop_unmarked(WorkList* list) {
    if (list == nullptr || list->count == 0) return 0;
    uint64_t kept = 0;
    for (uint64_t i = 0; i < list->count; ++i) {
        // Compacts in place: kept never passes i, so no unread entry is overwritten. Order and
        // capacity stay as they were.
        if (list->entries[i].state != 0) list->entries[kept++] = list->entries[i];
    }
    list->count = kept;
    return kept;
}

uint64_t term_list_drop_weak(WorkList* list) {
    if (list == nullptr || list->count == 0) return 0;
    uint64_t kept = 0;
    for (uint64_t i = 0; i < list->count; ++i) {
        const WorkListEntry& e = list->entries[i];
        // A score that is not a number is not below 0.7, so its entry stays.
        bool weak = e.bestSimilarity < 0.7 && e.ownSimilarity < 0.7 && e.ownStrict == 0 && e.treeStrict == 0 &&
                    e.ownWeight == 0 && e.ownSupplWeight == 0 && e.treeSupplWeight == 0 && e.treeWeight == 0;
        if (!weak) list->entries[kept++] = e;
    }
    list->count = kept;
    return kept;
}

void term_list_mark_and_sort(const CatalogueView* context, WorkList* list) {
    if (list == nullptr || list->count == 0) return;
    // The comparison takes the catalogue view from the entries themselves. The pointer stays in
    // them after the sort, so the view must live as long as they use it.
    for (uint64_t i = 0; i < list->count; ++i) list->entries[i].stamp = context;
    std::sort(list->entries, list->entries + list->count, [](const WorkListEntry& x, const WorkListEntry& y) {
        if (x.state != y.state) return x.state < y.state;
        return CategoryPathCompare(x.stamp, x.categoryId, y.categoryId) < 0;
    });
}

void term_set_list_mark_and_sort(const CatalogueView* context, ContentFilterResult* result) {
    if (result == nullptr || result->count == 0) return;
    // Afterwards the items are in tree order, no longer in the id order that FindItem searches by,
    // so merging has to be done before this.
    for (uint64_t i = 0; i < result->count; ++i) result->items[i].stamp = context;
    std::sort(result->items, result->items + result->count,
              [](const ContentFilterResultItem& x, const ContentFilterResultItem& y) {
                  return CategoryPathCompare(x.stamp, x.categoryId, y.categoryId) < 0;
              });
}

void sample_match_list_stamp_and_sort(const CatalogueView* context, SampleMatchList* list) {
    if (context == nullptr || list == nullptr || list->count == 0) return;
    // The stable sort keeps several matches of one category in the order they had.
    std::stable_sort(list->items, list->items + list->count, [context](const SampleMatch& x, const SampleMatch& y) {
        return CategoryPathCompare(context, static_cast<uint16_t>(x.categoryId), static_cast<uint16_t>(y.categoryId)) < 0;
    });
}

namespace {

// A binary search that is right only while the items are in ascending category id.
ContentFilterResultItem* FindItem(ContentFilterResult* result, uint16_t id) {
    ContentFilterResultItem* end = result->items + result->count;
    ContentFilterResultItem* at = std::lower_bound(
        result->items, end, id, [](const ContentFilterResultItem& item, uint16_t key) { return item.categoryId < key; });
    return at != end && at->categoryId == id ? at : nullptr;
}

ContentFilterResultItem ItemOf(const WorkListEntry& e) {
    ContentFilterResultItem item{};
    item.categoryId = e.categoryId;
    item.reason = static_cast<int32_t>(e.reason);
    item.weight = e.treeWeight;
    item.ratePercent = static_cast<uint32_t>(e.ratePercent);
    return item;
}

}  // namespace

int result_merge_categories(WorkList* run, ContentFilterResult* result, int mode) {
    if (run == nullptr || result == nullptr) return -1;
    if (run->count == 0) return 0;
    // The first pass only counts the new items and checks the ids, so an unknown category returns
    // -1 before the result is changed.
    uint64_t adding = 0;
    for (uint64_t i = 0; i < run->count; ++i) {
        const WorkListEntry& e = run->entries[i];
        CategoryFacts facts;
        if (!Facts(run->catalogue, e.categoryId, &facts)) return -1;
        if (e.state != 2 || facts.hidden) continue;
        if (result->count != 0 && mode != 0 && FindItem(result, e.categoryId) != nullptr) continue;
        ++adding;
    }
    if (mode == 0) result->count = 0;
    uint64_t needed = result->count + adding;
    if (result->capacity < needed) {
        // Rounds up to a multiple of 16 with at least one free place: 15 needed gives 16, and 16
        // needed gives 32.
        uint64_t capacity = (needed / 16 + 1) * 16;
        const VEXAllocator* allocator = result->allocator != nullptr ? result->allocator : run->allocator;
        void* grown = vex::ResizeArray(allocator, result->items, capacity);
        if (grown == nullptr) return -1;
        result->items = static_cast<ContentFilterResultItem*>(grown);
        result->capacity = capacity;
    }
    // Remembered before the loop, since count grows with the first item. An empty result takes the
    // entries in list order without searching, so they must already be in ascending id.
    bool was_empty = result->count == 0;
    for (uint64_t i = 0; i < run->count; ++i) {
        const WorkListEntry& e = run->entries[i];
        if (e.state != 2) continue;
        CategoryFacts facts;
        Facts(run->catalogue, e.categoryId, &facts);
        if (facts.hidden) continue;
        if (was_empty) {
            result->items[result->count++] = ItemOf(e);
            continue;
        }
        ContentFilterResultItem* item = FindItem(result, e.categoryId);
        if (item == nullptr) {
            ContentFilterResultItem* end = result->items + result->count;
            ContentFilterResultItem* at =
                std::lower_bound(result->items, end, e.categoryId,
                                 [](const ContentFilterResultItem& x, uint16_t key) { return x.categoryId < key; });
            // The regions overlap, hence memmove. The first pass has already reserved the place
            // for the extra item.
            memmove(at + 1, at, static_cast<size_t>(end - at) * sizeof(ContentFilterResultItem));
            *at = ItemOf(e);
            ++result->count;
            continue;
        }
        item->reason = std::max(item->reason, static_cast<int32_t>(e.reason));
        item->weight = mode == 2 ? std::max(item->weight, e.treeWeight) : item->weight + e.treeWeight;
        // The rate is worked out again from the merged weight. For a limit of 30, weights of 40
        // and 50 add up to 90 and give 75 percent; with mode 2 the larger, 50, gives 41.
        item->ratePercent = RatePercent(item->weight, static_cast<uint32_t>(e.relLimit));
    }
    return 0;
}

int result_apply_matched(WorkList* run, double value) {
    if (run == nullptr) return -1;
    for (uint64_t i = 0; i < run->count; ++i) {
        // Evaluation may also decide ancestors that come later in the list; their state is then no
        // longer 1 and the loop passes over them.
        if (run->entries[i].state == 1) value = EvaluateCategory(run, run->entries[i].categoryId, value);
    }
    return 0;
}

void filter_result_free(ContentFilterResult* result) {
    if (result == nullptr) return;
    // Taken out first, as it is still needed to free the result that holds it.
    const VEXAllocator* allocator = result->allocator;
    VEXFree(allocator, result->items);
    VEXFree(allocator, result);
}
