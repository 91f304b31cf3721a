/*
 * Builds a work list with one entry for each category of a catalogue and gives the list functions
 * their view of that catalogue. Each category's user slot stores the 1-based position of its
 * entry, which makes lookup direct but lets only one newly created list use a catalogue at a time.
 * The slots are written once while collecting and again after sorting.
 */
#include "WorkListCatalogue.h"

#include <algorithm>

#include "DIdavo/VexMemory.h"

namespace {

bool CatalogueFacts(const void* catalogue, uint16_t id, CategoryFacts* out) {
    const CatalogueCategory* category = cf_catalogue_get(static_cast<const CategoryCatalogue*>(catalogue), id);
    if (category == nullptr) return false;
    out->parent = category->parentId;
    out->hidden = cf_category_hidden(category) != 0;
    // A missing name becomes an empty string, because the path comparison passes names straight to
    // strcmp.
    out->name = cf_category_name(category) != nullptr ? cf_category_name(category) : "";
    out->rellimit = static_cast<uint32_t>(cf_category_rellimit(category));
    out->difflimit = static_cast<uint32_t>(cf_category_difflimit(category));
    out->user = cf_category_user(category);
    return true;
}

// Pre-order: a category, its children's subtree, then its next siblings.
CatalogueCategory* NextInPreOrder(CatalogueCategory* category) {
    if (CatalogueCategory* child = cf_category_first_child(category)) return child;
    // With no child left, climbs until some level has a next sibling. For A with children B and C,
    // followed by D, the order is A, B, C, D.
    while (category != nullptr) {
        if (CatalogueCategory* next = cf_category_next(category)) return next;
        category = cf_category_parent(category);
    }
    return nullptr;
}

void ClearSlots(CategoryCatalogue* catalogue, const WorkList* list) {
    for (uint64_t i = 0; i < list->count; ++i) {
        if (CatalogueCategory* c = cf_catalogue_get(catalogue, list->entries[i].categoryId)) cf_category_set_user(c, 0);
    }
}

}  // namespace

CatalogueView catalogue_view(const CategoryCatalogue* catalogue) { return CatalogueView{catalogue, CatalogueFacts}; }

WorkList* work_list_create(const VEXAllocator* allocator, CategoryCatalogue* catalogue) {
    if (catalogue == nullptr) return nullptr;
    auto* list = static_cast<WorkList*>(VEXCalloc(allocator, sizeof(WorkList)));
    if (list == nullptr) return nullptr;
    list->catalogue = catalogue_view(catalogue);
    list->allocator = allocator;
    bool failed = false;
    for (CatalogueCategory* c = cf_catalogue_first(catalogue); c != nullptr; c = NextInPreOrder(c)) {
        // A used slot means that another list still holds the catalogue, so creation fails instead
        // of overwriting its index.
        if (cf_category_user(c) != 0) {
            failed = true;
            break;
        }
        if (list->count == list->capacity) {
            uint64_t capacity = list->capacity + 64;
            void* grown = vex::ResizeArray(allocator, list->entries, capacity);
            if (grown == nullptr) {
                failed = true;
                break;
            }
            list->entries = static_cast<WorkListEntry*>(grown);
            list->capacity = capacity;
        }
        WorkListEntry entry{};
        entry.categoryId = cf_category_id(c);
        entry.relLimit = static_cast<int32_t>(cf_category_rellimit(c));
        // Turns percent into the scale of the similarities: 85 becomes 0.85.
        entry.diffRatio = static_cast<double>(cf_category_difflimit(c)) / 100.0;
        list->entries[list->count++] = entry;
        // The count has just been raised, so this is the 1-based position. It also marks the
        // category as taken.
        cf_category_set_user(c, list->count);
    }
    if (failed) {
        // Only the slots this list took are given back.
        ClearSlots(catalogue, list);
        work_list_free(list);
        return nullptr;
    }
    // Ascending ids are what the merge into the result relies on.
    std::sort(list->entries, list->entries + list->count,
              [](const WorkListEntry& a, const WorkListEntry& b) { return a.categoryId < b.categoryId; });
    // Sorting moved the entries, so the positions stored during collection are replaced by the
    // final ones.
    for (uint64_t i = 0; i < list->count; ++i)
        cf_category_set_user(cf_catalogue_get(catalogue, list->entries[i].categoryId), i + 1);
    return list;
}
