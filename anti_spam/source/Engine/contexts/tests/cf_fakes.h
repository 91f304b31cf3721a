/*
 * Lets the check context run its term filtration on data a test writes by hand. A test fills a
 * FakeFilter with a category tree and rules; FakeFilterCalls::FilterText turns the rules matched
 * by a body's words into a result and parks the found terms in the same filter, from where
 * GetFoundTerms hands them over. FakeCFLibrary walks the same tree for names, texts and ids, and
 * TestCFContext supplies the two extra bases. Filters and categories travel as opaque pointers
 * that are cast back to the fake types, so the pointers given to the interpreter and the context
 * must really be FakeFilter objects.
 */
#pragma once

// Doubles of the filtration library for the term-filtration sub-context: a catalogue and a filter
// per base that finds a term for each listed word of the filtered text, the library interface
// answering from them, the content tree's filter calls, and a whole check object made of the
// sub-context.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "CFLibCheckContext.h"
#include "CFLibraryInterface.h"
#include "TermsBase.h"
#include "WorkList.h"
#include "content_interpreter.h"
#include "filter_calls.h"
#include "testing/rules/null_rule_ops.h"
#include "sigdb.h"

namespace ctxtest {

// One base's catalogue and what its filter finds: a rule per word of the filtered text.
struct FakeCategory {
    uint16_t id;
    std::string name;
    std::string text;
    // The links own nothing; nodes made by Add live in FakeFilter::categories.
    FakeCategory* parent = nullptr;
    FakeCategory* first_child = nullptr;
    FakeCategory* next = nullptr;
};

struct FakeFilter {
    struct Rule {
        std::string word;
        // Reported as the found term's text; it need not equal the word that triggers the rule.
        std::string term;
        uint16_t category;
        uint16_t key;
        // Passed on as the found term's lastPosition and length; the tests read the pair back as
        // values[2] and values[3].
        uint64_t third;
        uint64_t fourth;
    };

    // Appends to the end of a sibling chain, so siblings are walked in the order they were added.
    // Without a parent the chain starts at root, which makes further top categories siblings of
    // the first one.
    FakeCategory* Add(uint16_t id, const std::string& name, const std::string& text,
                      FakeCategory* parent = nullptr) {
        FakeCategory& c = categories.emplace_back(FakeCategory{id, name, text, parent});
        // Working on the address of the link lets an empty chain and a filled one take the same
        // path: the loop stops at the first null link, be it root, first_child or next.
        FakeCategory** link = parent != nullptr ? &parent->first_child : &root;
        while (*link != nullptr)
            link = &(*link)->next;
        *link = &c;
        return &c;
    }
    FakeCategory* Find(uint16_t id) {
        for (FakeCategory& c : categories) {
            if (c.id == id)
                return &c;
        }
        return nullptr;
    }

    // A deque keeps its elements in place when it grows at the end. The tree links and the
    // pointers returned by Add depend on that; a vector would move the nodes.
    std::deque<FakeCategory> categories;
    FakeCategory* root = nullptr;
    std::vector<Rule> rules;
    bool fail = false;
    int runs = 0;
    // Terms of the latest successful run, waiting for GetFoundTerms. They have to be fetched
    // before the next run, which overwrites the pointer.
    FoundTermsList* pending = nullptr;
    // Every run's result set: matched samples with their digests.
    std::vector<SampleMatch> samples;
    // A view of samples without ownership, refreshed by GetOptionsResultSet.
    SampleMatchList sample_set{};
};

inline FakeCategory* Cat(CatalogueCategory* c) {
    return reinterpret_cast<FakeCategory*>(c);
}
inline CatalogueCategory* Cat(FakeCategory* c) {
    return reinterpret_cast<CatalogueCategory*>(c);
}

class FakeCFLibrary final : public CFLibraryInterface {
public:
    FakeCFLibrary() : CFLibraryInterface(vex_get_allocator(), nullptr) {}
    CatalogueCategory* GetRootCategory(void* filter) override {
        return Cat(static_cast<FakeFilter*>(filter)->root);
    }
    CatalogueCategory* GetCategoryById(void* filter, uint16_t id) override {
        return filter != nullptr ? Cat(static_cast<FakeFilter*>(filter)->Find(id)) : nullptr;
    }
    CatalogueCategory* ParentCategory(CatalogueCategory* c) override { return Cat(Cat(c)->parent); }
    CatalogueCategory* NextSiblingCategory(CatalogueCategory* c) override { return Cat(Cat(c)->next); }
    CatalogueCategory* FirstChildCategory(CatalogueCategory* c) override { return Cat(Cat(c)->first_child); }
    const char* GetCategoryName(CatalogueCategory* c) override { return Cat(c)->name.c_str(); }
    const char* GetCategoryText(CatalogueCategory* c) override { return Cat(c)->text.c_str(); }
    uint16_t GetCategoryId(CatalogueCategory* c) override { return Cat(c)->id; }
    // One inclusive threshold for all categories: 0.9 and 0.5 are reached, 0.1 is not.
    int CategoryRateReached(void*, uint16_t, double rate) override { return rate >= 0.5 ? 1 : 0; }
};

// The content tree's filter calls, answered from the fake filter the options name.
class FakeFilterCalls final : public ContentFilterCalls {
public:
    void FreeResult(void* result) override {
        auto* r = static_cast<ContentFilterResult*>(result);
        delete[] r->items;
        delete r;
    }
    void FreeWorkList(void*) override {}
    void FreeFoundTerms(void* terms) override {
        auto* list = static_cast<FoundTermsList*>(terms);
        // The texts come from strdup and need free, while the array and the list come from new.
        for (uint64_t i = 0; i < list->count; ++i)
            std::free(list->items[i].text);
        delete[] list->items;
        delete list;
    }
    // Meant for the copies made by CloneResultSet. The set returned by GetOptionsResultSet is a
    // member of the filter and must not end up here.
    void FreeResultSet(void* set) override {
        auto* s = static_cast<SampleMatchList*>(set);
        delete[] s->items;
        delete s;
    }
    // Hands out the address of a member as a non-null handle; it owns nothing, so clearing and
    // freeing it do nothing.
    void* NewResultList() override { return &accumulator_; }
    void ClearResultList(void*) override {}
    void FreeResultList(void*) override {}
    bool ResultListEmpty(void*) override { return true; }
    void* FilterText(void* options, const FilterTextRecord&, const FilterTextRecord& body) override {
        auto* filter = static_cast<FakeFilter*>(options);
        // A failing run returns before the counter, so runs counts successful runs.
        if (filter == nullptr || filter->fail)
            return nullptr;
        ++filter->runs;
        // Whole words of the text, so that the benchmark measures the context rather than this.
        std::unordered_set<std::string> words;
        // A null text is read as empty and its length is ignored.
        const char* p = body.text != nullptr ? body.text : "";
        const char* end = p + (body.text != nullptr ? body.length : 0);
        while (p < end) {
            const char* word = p;
            while (p < end && !std::isspace(static_cast<unsigned char>(*p)))
                ++p;
            // Skips the empty words that neighbouring whitespace would produce.
            if (p > word)
                words.emplace(word, p);
            ++p;
        }
        std::vector<const FakeFilter::Rule*> hits;
        // Hits keep the order of the rules, and a rule hits once however often its word occurs.
        for (const FakeFilter::Rule& rule : filter->rules) {
            if (words.count(rule.word) != 0)
                hits.push_back(&rule);
        }
        auto* terms = new FoundTermsList{};
        // The spare zeroed element keeps items a real array when nothing was hit; it is not part
        // of count.
        terms->items = new FoundTerm[hits.size() + 1]{};
        terms->count = hits.size();
        auto* result = new ContentFilterResult{};
        result->items = new ContentFilterResultItem[hits.size() + 1]{};
        for (size_t i = 0; i < hits.size(); ++i) {
            FoundTerm& t = terms->items[i];
            t.attributes.category = hits[i]->category;
            t.attributes.flags = hits[i]->key;
            t.text = strdup(hits[i]->term.c_str());
            t.lastPosition = hits[i]->third;
            t.length = hits[i]->fourth;
            // Item i of the result and term i of the list describe the same hit.
            result->items[i].categoryId = hits[i]->category;
        }
        result->count = hits.size();
        filter->pending = terms;
        return result;
    }
    int MergeCategoryResults(void*, void*, int) override { return 0; }
    void* GetFoundTerms(void* options) override {
        // The caller takes ownership and pending is cleared, so a second call without a new run
        // returns null.
        return std::exchange(static_cast<FakeFilter*>(options)->pending, nullptr);
    }
    void* GetOptionsResultSet(void* options) override {
        // Gives the same samples after each run, or null if the test set none. The items point
        // into the vector, which must not change while the set is in use.
        auto* filter = static_cast<FakeFilter*>(options);
        if (filter->samples.empty())
            return nullptr;
        filter->sample_set.items = filter->samples.data();
        filter->sample_set.count = filter->samples.size();
        return &filter->sample_set;
    }
    void* CloneResultSet(void* set) override {
        const auto* from = static_cast<const SampleMatchList*>(set);
        auto* copy = new SampleMatchList(*from);
        // Replaces the array pointer copied with the header, so that the clone has its own array
        // and can go through FreeResultSet.
        copy->items = new SampleMatch[from->count];
        std::copy(from->items, from->items + from->count, copy->items);
        return copy;
    }
    void MarkAndSortSets(void*, void*) override {}
    void DropUnmarkedTerms(void*) override {}
    void DropWeakTerms(void*) override {}
    void MarkAndSortTerms(void*, void*) override {}
    void SortFoundTerms(void*) override {}

private:
    int accumulator_ = 0;
};

class TestCFContext final : public vextest::NullRuleOps<CFLibCheckContext> {
public:
    TestCFContext(dynamic_context_t* context, ContentInterpreter* interpreter, void* filter,
                  const VEXCheckSettings* settings)
        : NullRuleOps(context, vex_get_allocator(), interpreter, filter, settings, nullptr) {}

    int SetCFAttributes() override {
        // Lets a test tell a new filtering pass from an answer out of the kept result.
        ++attribute_calls;
        return VEX_OK;
    }
    // Kind 0 asks for the positive base, any other value for the negative one. Both are null until
    // a test sets them.
    void* GetLantrelFilter(int kind) override { return kind == 0 ? positive : negative; }

    int attribute_calls = 0;
    void* positive = nullptr;
    void* negative = nullptr;
};

}  // namespace ctxtest
