/*
 * Opens, runs and closes a content filter. Opening loads the database read-only and then allocates
 * the run state, which later runs reuse. Each run of filter_process resets the work list,
 * lemmatises subject and body, lets SearchSamples and MatchTerms write similarities and weights
 * into the work list entries, and merges those entries into the result. Both searches read the
 * same lemmatised text, and both go through Touch to carry a match from its category up to the
 * ancestors. A filter holds the state of its current run, so it can serve one run at a time.
 */
#include "ContentFilter.h"

#include <string.h>

#include <new>

#include "DIdavo/vex_log.h"
#include "DIdavo/VexMemory.h"
#include "WorkListCatalogue.h"
#include "terms/TermsBase.h"

namespace {

constexpr uint64_t kInitialCapacity = 256;
constexpr uint64_t kRunCycle = 200;

// Whole 128-entry blocks plus five blocks of headroom, until the need fits.
uint64_t GrownCapacity(uint64_t capacity, uint64_t needed) {
    while (capacity < needed) capacity = (capacity / 128 + 5) * 128;
    // From 256, a need of 300 gives (2 + 5) * 128 = 896; a need of 1000 takes one more step, to
    // 1536. A capacity that already fits comes back unchanged.
    return capacity;
}

// Grows a zeroed array; false (the array unchanged) when memory runs out.
template <typename T>
bool GrowZeroed(const VEXAllocator* allocator, T** items, uint64_t old, uint64_t capacity) {
    void* grown = vex::ResizeArray(allocator, *items, capacity);
    if (grown == nullptr) return false;
    *items = static_cast<T*>(grown);
    // The new tail must be zero because ClearFoundTerms visits entries up to the capacity,
    // including ones that were never filled. The capacity must not be below old, or the size would
    // wrap.
    memset(*items + old, 0, (capacity - old) * sizeof(T));
    return true;
}

// Walks the capacity, not the count: MatchTerms resets only the count, so entries beyond it can
// still hold texts from an earlier run. The null test covers a filter whose opening failed before
// or at this array.
void ClearFoundTerms(ContentFilter* filter) {
    for (uint64_t i = 0; filter->foundTerms != nullptr && i < filter->foundTermCapacity; ++i)
        zel_found_term_clear(&filter->foundTerms[i]);
    filter->foundTermCount = 0;
}

// Steps 3 to 5 of an opening; the message of the failing step, or null.
const char* OpenRunState(ContentFilter* filter, const char* const messages[3]) {
    // Needs the database to be open already, for its catalogue and text limit. On failure it frees
    // nothing; the caller passes the half-built filter to filter_close.
    const VEXAllocator* a = filter->allocator;
    filter->workList = work_list_create(a, filter->database->catalogue);
    if (filter->workList == nullptr) return messages[0];
    filter->categoryResultCapacity = kInitialCapacity;
    filter->runCycle = kRunCycle;
    filter->categoryResults = vex::NewZeroedArray<CategoryMatch>(a, kInitialCapacity);
    if (filter->categoryResults == nullptr) return messages[1];
    filter->foundTermCapacity = kInitialCapacity;
    filter->foundTerms = vex::NewZeroedArray<FoundTerm>(a, kInitialCapacity);
    filter->foundTermInfo = vex::NewZeroedArray<FoundTermInfo>(a, kInitialCapacity);
    filter->input = vex::New<LingTextInput>(a, a, filter->database->max_text_length);
    filter->text = vex::New<LingResult>(a, a);
    if (filter->foundTerms == nullptr || filter->foundTermInfo == nullptr || filter->input == nullptr ||
        filter->text == nullptr)
        return messages[2];
    return nullptr;
}

ContentFilter* NewFilter(const VEXAllocator* allocator, const FilterDbOwner* owner) {
    // Zeroed memory leaves the pointers null, which is what lets filter_close take a filter at
    // whatever stage its opening stopped.
    auto* filter = static_cast<ContentFilter*>(VEXCalloc(allocator, sizeof(ContentFilter)));
    if (filter == nullptr) return nullptr;
    filter->allocator = allocator;
    // The owner is copied into the filter, and the open calls get the address of that copy, so it
    // lasts as long as the filter does.
    filter->owner = owner != nullptr ? *owner : filterdb_owner(nullptr);
    filter->tag = kContentFilterTag;
    return filter;
}

bool Valid(const ContentFilter* filter) { return filter != nullptr && filter->tag == kContentFilterTag; }

// Marks a category and its ancestors touched; false for a category without an entry.
template <typename Apply>
bool Touch(ContentFilter* filter, uint16_t id, Apply apply) {
    CategoryCatalogue* catalogue = filter->database->catalogue;
    CatalogueCategory* category = cf_catalogue_get(catalogue, id);
    // Checked before the climb, so a false return means that no entry was changed.
    if (category == nullptr || work_list_entry(filter->workList, id) == nullptr) return false;
    // For category 12 under 5 under 1, apply runs on 12 with own true, then on 5 and 1 with own
    // false.
    for (bool own = true; category != nullptr; category = cf_category_parent(category), own = false) {
        WorkListEntry* entry = work_list_entry(filter->workList, cf_category_id(category));
        // An ancestor without an entry is passed over, and the climb goes on to its parent.
        if (entry == nullptr) continue;
        apply(entry, own);
        entry->state = 1;
    }
    return true;
}

uint32_t SearchSamples(ContentFilter* filter) {
    SignatureDatabase* sigdb = filter->database->sigdb;
    // Emptied up front because the early return below would otherwise leave the matches of the
    // previous run in place.
    if (filter->sampleMatches != nullptr) filter->sampleMatches->count = 0;
    SampleSignature* signature = sigdb_make_signature(sigdb, filter->text, 0);
    // No signature counts as no sample match rather than an error, so the run carries on with the
    // terms.
    if (signature == nullptr) return FILTER_STATUS_OK;
    uint32_t status = FILTER_STATUS_OK;
    // The previous list is handed in for reuse. The filter's pointer is replaced only when a list
    // comes back.
    SampleMatchList* list = sigdb_find_similar(sigdb, signature, filter->sampleMatches);
    if (list == nullptr) {
        status = FILTER_STATUS_SAMPLES;
    } else {
        filter->sampleMatches = list;
        for (uint64_t i = 0; i < list->count && status == FILTER_STATUS_OK; ++i) {
            const SampleMatch& match = list->items[i];
            const double similarity = match.similarity;
            // The range test comes before the cast, which would otherwise turn an id of 65537 into
            // category 1.
            const bool known = match.categoryId <= 0xFFFF &&
                               Touch(filter, static_cast<uint16_t>(match.categoryId), [&](WorkListEntry* e, bool own) {
                                   if (own) {
                                       e->ownSimilarity = similarity;
                                       e->bestSimilarity = similarity;
                                   } else if (similarity > e->bestSimilarity) {
                                       // An ancestor's value only rises in this branch: with 0.7
                                       // stored, a match of 0.4 below it changes nothing.
                                       e->bestSimilarity = similarity;
                                   }
                               });
            if (!known) status = FILTER_STATUS_NO_ENTRY;
        }
    }
    // Reached after failures too, so the signature is freed on each path that made one; the match
    // list stays with the filter.
    sigdb_free_signature(sigdb->allocator, signature);
    return status;
}

uint32_t MatchTerms(ContentFilter* filter) {
    TermsBase* terms = filter->database->terms;
    filter->categoryResultCount = 0;
    // The return value is the number of matches found, which may be more than the array holds; a
    // negative value means failure.
    int64_t n = zel_terms_base_match_inner(terms, filter->categoryResults, filter->categoryResultCapacity,
                                           filter->text, filter->database->catalogue);
    if (n < 0) return FILTER_STATUS_NO_MEMORY;
    if (static_cast<uint64_t>(n) > filter->categoryResultCapacity) {
        const uint64_t capacity = GrownCapacity(filter->categoryResultCapacity, static_cast<uint64_t>(n));
        if (!GrowZeroed(filter->allocator, &filter->categoryResults, filter->categoryResultCapacity, capacity))
            return FILTER_STATUS_NO_MEMORY;
        filter->categoryResultCapacity = capacity;
        // Fetches the categories again into the larger array without matching the text a second
        // time.
        n = zel_terms_base_get_categories(terms, filter->categoryResults, capacity);
    }
    // The texts stay: the next fill writes over them.
    filter->foundTermCount = 0;
    int64_t v = zel_terms_base_get_found_terms(terms, filter->foundTermInfo, filter->foundTerms,
                                               filter->foundTermCapacity);
    if (v < 0) return FILTER_STATUS_NO_MEMORY;
    if (static_cast<uint64_t>(v) > filter->foundTermCapacity) {
        // Both arrays grow from this same size, and the capacity is raised only once both have
        // grown. If the second growth fails, the recorded capacity is still valid for each array.
        const uint64_t old = filter->foundTermCapacity;
        const uint64_t capacity = GrownCapacity(old, static_cast<uint64_t>(v));
        if (!GrowZeroed(filter->allocator, &filter->foundTerms, old, capacity)) return FILTER_STATUS_NO_MEMORY;
        if (!GrowZeroed(filter->allocator, &filter->foundTermInfo, old, capacity)) return FILTER_STATUS_NO_MEMORY;
        filter->foundTermCapacity = capacity;
        v = zel_terms_base_get_found_terms(terms, filter->foundTermInfo, filter->foundTerms, capacity);
        if (v < 0) return FILTER_STATUS_NO_MEMORY;
    }
    // The counts are set only after both arrays are filled, so an earlier return leaves them at
    // zero.
    filter->categoryResultCount = static_cast<uint64_t>(n);
    filter->foundTermCount = static_cast<uint64_t>(v);
    for (uint64_t i = 0; i < filter->categoryResultCount; ++i) {
        const CategoryMatch& m = filter->categoryResults[i];
        const bool known = Touch(filter, m.categoryId, [&](WorkListEntry* e, bool own) {
            if (own) {
                e->ownStrict = m.strictCount;
                e->ownWeight = m.main;
                e->ownSupplWeight = m.supplementary;
            }
            // The matched category takes part in the tree totals too. A parent matched with 2
            // whose child matched with 3 ends with ownWeight 2 and treeWeight 5. As these are
            // sums, the work list must be reset before each run.
            e->treeWeight += m.main;
            e->treeSupplWeight += m.supplementary;
            e->treeStrict += m.strictCount;
        });
        if (!known) return FILTER_STATUS_NO_ENTRY;
    }
    return FILTER_STATUS_OK;
}

}  // namespace

ContentFilter* filter_open(const VEXAllocator* allocator, const FilterDbOwner* owner, const char* path) {
    ContentFilter* filter = NewFilter(allocator, owner);
    if (filter == nullptr) return nullptr;
    filter->database = filterdb_open_ro_check(allocator, &filter->owner, path);
    if (filter->database == nullptr) {
        vex_log_error("filterdb_open_ro_check failed");
        filter_close(filter);
        return nullptr;
    }
    // The order must follow the steps in OpenRunState: work list, category results, then found
    // terms together with the text objects.
    static const char* const kMessages[3] = {"work_list_create failed", "terms_result.array malloc failed",
                                             "terms_found.array | terms_found.info_array malloc failed"};
    if (const char* failed = OpenRunState(filter, kMessages)) {
        vex_log_error("%hs", failed);
        filter_close(filter);
        return nullptr;
    }
    return filter;
}

// Follows the same steps as filter_open, but reads the database from a storage and puts its own
// name before each logged message.
ContentFilter* filter_open_fs(const VEXAllocator* allocator, const FilterDbOwner* owner, fstorage* storage) {
    static const char kName[] = "filter_open_fs";
    ContentFilter* filter = NewFilter(allocator, owner);
    if (filter == nullptr) {
        vex_log_error("%hs: no memory to create content_filter object", kName);
        return nullptr;
    }
    filter->database = filterdb_open_ro_check_fs(allocator, &filter->owner, storage);
    if (filter->database == nullptr) {
        vex_log_error("%hs: filterdb_open_ro_check_fs failed", kName);
        filter_close(filter);
        return nullptr;
    }
    static const char* const kMessages[3] = {"work_list_create failed", "no memory to create result terms array",
                                             "no memory to create found terms array"};
    if (const char* failed = OpenRunState(filter, kMessages)) {
        vex_log_error("%hs: %hs", kName, failed);
        filter_close(filter);
        return nullptr;
    }
    return filter;
}

// Accepts null and half-opened filters. What was built on the database, such as the work list made
// from its catalogue, is released before the database itself.
int filter_close(ContentFilter* filter, void*) {
    if (filter == nullptr) return 0;
    // Kept in a local because the filter is wiped before its own memory is freed.
    const VEXAllocator* a = filter->allocator;
    filter->tag = 0;
    work_list_free(filter->workList);
    VEXFree(a, filter->textBuffer);
    VEXFree(a, filter->categoryResults);
    // Must come before the array is freed, since it releases what the entries hold.
    ClearFoundTerms(filter);
    VEXFree(a, filter->foundTerms);
    VEXFree(a, filter->foundTermInfo);
    sample_match_list_free(filter->sampleMatches);
    vex::Delete(a, filter->input);
    vex::Delete(a, filter->text);
    filterdb_close(filter->database);
    memset(static_cast<void*>(filter), 0, sizeof *filter);
    VEXFree(a, filter);
    return 0;
}

// A filter without a usable processor also yields 0, so 0 alone does not prove another text mode.
int filter_is_utf8(const ContentFilter* filter) {
    if (filter == nullptr || filter->database == nullptr || filter->database->lingproc == nullptr ||
        filter->database->lingproc->processor == nullptr)
        return 0;
    return filter->database->lingproc->processor->IsUtf8Mode() ? 1 : 0;
}

ContentFilterResult* filter_process(ContentFilter* filter, const TextPart* subject, const TextPart* body,
                                    ContentFilterResult* result, int mergeMode) {
    if (result == nullptr) {
        if (filter == nullptr) return nullptr;
        result = static_cast<ContentFilterResult*>(VEXCalloc(filter->allocator, sizeof(ContentFilterResult)));
        if (result == nullptr) return nullptr;
        // Records the allocator that made the result, so that it can later be freed with the same
        // one.
        result->allocator = filter->allocator;
    }
    result->status = FILTER_STATUS_OK;
    // A null filter with a caller's result ends here with an invalid status; a null filter without
    // a result has already returned null.
    if (!Valid(filter)) {
        result->status = FILTER_STATUS_INVALID;
        result->count = 0;
        return result;
    }
    uint32_t status = FILTER_STATUS_OK;
    LingPort* processor = filter->database->lingproc->processor;
    // Needed before the searches, because MatchTerms adds to the totals left in the entries.
    work_list_reset(filter->workList);
    if (filter->input->LoadParts(subject, body, 1) != 0 ||
        processor->Process(*filter->input, filter->text, 0x80000000u) != 0) {
        // Drops a partly processed text. Any failure to load or process is reported as out of
        // memory.
        filter->text->Clear();
        status = FILTER_STATUS_NO_MEMORY;
    }
    if (status == FILTER_STATUS_OK) status = SearchSamples(filter);
    if (status == FILTER_STATUS_OK) status = MatchTerms(filter);
    if (status == FILTER_STATUS_OK) {
        result_apply_matched(filter->workList, 0);
        // Modes 0 and 2 pass through and any other value becomes 1, so 7 and -1 both mean 1.
        const int mode = mergeMode == 0 ? 0 : mergeMode == 2 ? 2 : 1;
        if (result_merge_categories(filter->workList, result, mode) != 0) status = FILTER_STATUS_NO_MEMORY;
    }
    result->status = status;
    // After a failed step the result lists no categories, even if some work list entries were
    // already changed.
    if (status != FILTER_STATUS_OK) result->count = 0;
    // With a cycle of 200 the counter runs from 0 to 199 and returns to 0 on the 200th run; failed
    // runs count as well.
    if (++filter->runCounter >= filter->runCycle) filter->runCounter = 0;
    // Set after a failed run too, from whatever the text object then holds.
    result->primaryLanguage = filter->text->primaryLanguage;
    result->secondaryLanguage = filter->text->secondaryLanguage;
    return result;
}
