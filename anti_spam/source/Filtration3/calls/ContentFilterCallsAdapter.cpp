/*
 * Lets callers that know filters, results and work lists only as void pointers use the filter
 * library. Each method casts its handles to the library's types and forwards the call; those that
 * need a filter first pass the options through FilterOf. Texts arrive as records with URL ranges,
 * which Spans turns into the TextPart form that both the library's FilterText and LingTextInput
 * accept. LoadEntity uses the same conversion to fill an input straight from a content entity.
 */
#include "ContentFilterCallsAdapter.h"

#include "CFLibraryInterface.h"
#include "ContentFilter.h"
#include "content_entity.h"
#include "DIdavo/VexMemory.h"
#include "terms/TermsBase.h"

namespace {

// The filter of a pass, or null when the options hold none that is open.
ContentFilter* FilterOf(void* options) {
    // The void pointer carries no type, so the tag is compared before the filter is used. The tag
    // is read through the pointer, which must therefore be null or point to readable memory.
    auto* filter = static_cast<ContentFilter*>(options);
    return filter != nullptr && filter->tag == kContentFilterTag ? filter : nullptr;
}

// The URL ranges of a text as spans of the filter's input.
class Spans {
public:
    Spans(const VEXAllocator* allocator, const FilterTextRecord& record) : allocator_(allocator) {
        // A null text gets length 0 whatever the record says, so the part never claims bytes that
        // aren't there.
        part_ = TextPart{record.text, record.text != nullptr ? record.length : 0, nullptr, 0};
        if (record.ranges == nullptr || record.range_count == 0 ||
            record.range_count > SIZE_MAX / sizeof(TextSpan))
            return;
        spans_ = vex::NewArray<TextSpan>(allocator, record.range_count);
        if (spans_ == nullptr) {
            ok_ = false;
            return;
        }
        // The ranges are copied field by field because their record differs from TextSpan; kind is
        // narrowed to 16 bits. The text itself is not copied.
        for (uint64_t i = 0; i < record.range_count; ++i) {
            const UrlRangeRecord& r = record.ranges[i];
            spans_[i] = TextSpan{static_cast<uint16_t>(r.kind), r.start, r.length};
        }
        part_.spans = spans_;
        part_.spanCount = record.range_count;
    }
    ~Spans() { VEXFree(allocator_, spans_); }
    // part_ points at the array that the destructor frees, so a copy would free it twice.
    Spans(const Spans&) = delete;
    Spans& operator=(const Spans&) = delete;

    // False only when the span array couldn't be allocated; a record without ranges is fine and
    // yields a part with no spans.
    bool ok() const { return ok_; }
    const TextPart* part() const { return &part_; }

private:
    const VEXAllocator* allocator_;
    TextSpan* spans_ = nullptr;
    TextPart part_{};
    bool ok_ = true;
};

}  // namespace

// Returns 0, or 1 for a null argument, a failed span allocation or a failed load. The getters fill
// in the lengths and counts, so they must run before the Spans are built. LoadParts copies text
// and spans into the input, so the temporaries may go at return.
int LoadEntity(LingTextInput* input, const IContentEntity* entity) {
    if (input == nullptr || entity == nullptr) return 1;
    FilterTextRecord subject{}, body{};
    subject.text = entity->GetSubject(&subject.length);
    subject.ranges = entity->GetSubjectUrlRanges(&subject.range_count);
    body.text = entity->GetFilterBody(&body.length);
    body.ranges = entity->GetBodyUrlRanges(&body.range_count);
    Spans s(input->allocator(), subject), b(input->allocator(), body);
    if (!s.ok() || !b.ok()) return 1;
    return input->LoadParts(s.part(), b.part(), 1);
}

void ContentFilterCallsAdapter::FreeResult(void* result) {
    library_->FreeResult(static_cast<ContentFilterResult*>(result));
}
void ContentFilterCallsAdapter::FreeWorkList(void* list) { library_->FreeWorkList(static_cast<WorkList*>(list)); }
void ContentFilterCallsAdapter::FreeFoundTerms(void* terms) { library_->FreeFoundTerms(terms); }
void ContentFilterCallsAdapter::FreeResultSet(void* set) { library_->FreeSampleMatches(set); }

void* ContentFilterCallsAdapter::NewResultList() {
    const VEXAllocator* allocator = library_->GetAllocator();
    // The record comes zeroed, so its count is 0 and ResultListEmpty holds for a new list at once.
    auto* list = static_cast<ContentFilterResult*>(VEXCalloc(allocator, sizeof(ContentFilterResult)));
    if (list != nullptr) list->allocator = allocator;
    return list;
}
void ContentFilterCallsAdapter::ClearResultList(void* list) {
    // Only the count is reset; the other fields, the allocator among them, stay for the next use.
    if (list != nullptr) static_cast<ContentFilterResult*>(list)->count = 0;
}
// A result list and a single result are both a ContentFilterResult, so one release serves both.
void ContentFilterCallsAdapter::FreeResultList(void* list) { FreeResult(list); }
bool ContentFilterCallsAdapter::ResultListEmpty(void* list) {
    return list == nullptr || static_cast<ContentFilterResult*>(list)->count == 0;
}

void* ContentFilterCallsAdapter::FilterText(void* options, const FilterTextRecord& header,
                                            const FilterTextRecord& body) {
    ContentFilter* filter = FilterOf(options);
    if (filter == nullptr) return nullptr;
    // These must outlive the library call below, which reads the spans through the parts.
    Spans subject(filter->allocator, header), text(filter->allocator, body);
    if (!subject.ok() || !text.ok()) return nullptr;
    ContentFilterResult* result = library_->FilterText(filter, subject.part(), text.part(), nullptr, 0);
    // A result with any other status is freed here, so the caller gets either a result with
    // FILTER_STATUS_OK or null and need not check the status.
    if (result != nullptr && result->status != FILTER_STATUS_OK) {
        library_->FreeResult(result);
        return nullptr;
    }
    return result;
}

// The results come from the filter's own work list and go to the accumulator; -1 means that the
// options hold no open filter.
int ContentFilterCallsAdapter::MergeCategoryResults(void* options, void* accumulator, int mode) {
    ContentFilter* filter = FilterOf(options);
    if (filter == nullptr) return -1;
    return library_->MergeCategoryResults(filter->workList, static_cast<ContentFilterResult*>(accumulator), mode);
}

void* ContentFilterCallsAdapter::GetFoundTerms(void* options) {
    ContentFilter* filter = FilterOf(options);
    // Reads through the filter's database, so the filter must have one attached.
    return filter != nullptr ? library_->GetFoundTerms(filter->database->terms) : nullptr;
}

void* ContentFilterCallsAdapter::GetOptionsResultSet(void* options) {
    ContentFilter* filter = FilterOf(options);
    // This is the pointer the filter itself holds, not a copy; CloneResultSet is the call for a
    // separate set.
    return filter != nullptr ? filter->sampleMatches : nullptr;
}
void* ContentFilterCallsAdapter::CloneResultSet(void* set) { return library_->CloneSampleMatches(set); }

void ContentFilterCallsAdapter::MarkAndSortSets(void* options, void* result_list) {
    // Items keep a pointer to the view that orders them: the one inside the filter's work list.
    ContentFilter* filter = FilterOf(options);
    // The address passed lies inside the work list, so the work list must outlive the items that
    // keep it. Without an open filter the list stays as it is.
    if (filter != nullptr)
        term_set_list_mark_and_sort(&filter->workList->catalogue, static_cast<ContentFilterResult*>(result_list));
}
void ContentFilterCallsAdapter::DropUnmarkedTerms(void* work_list) {
    library_->DropUntouchedEntries(static_cast<WorkList*>(work_list));
}
// What this interface calls weak is an empty entry to the library, just as unmarked above means
// untouched there.
void ContentFilterCallsAdapter::DropWeakTerms(void* work_list) {
    library_->DropEmptyEntries(static_cast<WorkList*>(work_list));
}
void ContentFilterCallsAdapter::MarkAndSortTerms(void* options, void* work_list) {
    library_->StampAndSortWorkList(FilterOf(options), static_cast<WorkList*>(work_list));
}
void ContentFilterCallsAdapter::SortFoundTerms(void* found_terms) { library_->SortFoundTerms(found_terms); }
