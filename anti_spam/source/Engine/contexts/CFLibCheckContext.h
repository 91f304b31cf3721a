#pragma once

// The term-filtration sub-context of a message check: the filter pass over the message, the worked
// terms of the main and real-time bases, and the category questions of the rules. The record of
// one found term, the list that owns such records and the predicates that select records are
// read by the engine core and the cloud requests too.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "DIdavo/DynamicContext.h"
#include "DIdavo/EString.h"
#include "DIdavo/VEXAllocator.h"
#include "DIdavo/VexMemory.h"
#include "DIdavo/VexStdAllocator.h"
#include "InterpreterAPI.h"
#include "VEXCheckSettings.h"

class ContentEntity;
class ContentInterpreter;
class CFLibraryInterface;
class LantrelSessionContext;
struct CatalogueCategory;
struct FoundTerm;

class CFLibCheckContext : public virtual InterpreterAPIEx {
public:
    using Timer = CFLibCheckTimer;

    // One term found in one content entity. Its layout is shared with the filtration code.
    struct TermInfo {
        uint16_t key;
        uint16_t attribute;
        uint16_t category_id;
        uint8_t flags[2];
        char* text;           // owned
        uint64_t values[4];   // the third and fourth identify the term
        char* category_path;  // owned
        uint32_t not_recent;
        const VEXAllocator* allocator;  // of the three owned texts
        ContentEntity* entity;          // not owned
        char* category_text;            // owned
        bool from_lantrel;              // found by a real-time base
    };
    static_assert(sizeof(TermInfo) == 96);

    // A list that owns its records and their texts.
    class TermInfoList {
    public:
        explicit TermInfoList(const VEXAllocator* allocator) : allocator_(allocator) {}
        ~TermInfoList() { Destroy(); }
        TermInfoList(const TermInfoList&) = delete;
        TermInfoList& operator=(const TermInfoList&) = delete;

        // Appends a copy with its own texts; throws VEXErrorException (3) when memory runs out.
        void Append(const TermInfo& record);
        // Takes the record and its texts over; throws VEXErrorException (3), the record then
        // still the caller's.
        void Adopt(TermInfo& record);
        // Frees the three texts of every record, then the list's storage.
        void Destroy();
        // Frees the three texts of one record through its allocator.
        static void FreeTexts(TermInfo& record);

        int64_t Count() const { return count_; }
        const TermInfo& operator[](int64_t index) const { return items_[index]; }
        TermInfo& operator[](int64_t index) { return items_[index]; }

    private:
        bool Reserve();

        const VEXAllocator* allocator_;
        TermInfo* items_ = nullptr;
        int64_t count_ = 0;
        int64_t capacity_ = 0;
    };

    class TermFilter {
    public:
        virtual ~TermFilter() = default;
        virtual bool Accept(const TermInfo& record) const = 0;
    };

    // Records whose category text contains the name; no name matches every record.
    class TermFilterByCategory : public TermFilter {
    public:
        // Throws VEXErrorException with the copy's code.
        TermFilterByCategory(const VEXAllocator* allocator, const char* name) : name_(allocator, name, -1) {}
        bool Accept(const TermInfo& record) const override;

    private:
        TEString<char> name_;
    };

    class TermFilterExceptCategory : public TermFilter {
    public:
        TermFilterExceptCategory(const VEXAllocator* allocator, const char* name)
            : by_category_(allocator, name) {}
        bool Accept(const TermInfo& record) const override { return !by_category_.Accept(record); }

    private:
        TermFilterByCategory by_category_;
    };

    // Records that no record of the negative list matches by key and identifying values.
    class TermFilterIsNotNegative : public TermFilter {
    public:
        explicit TermFilterIsNotNegative(const TermInfoList* negatives) : negatives_(negatives) {}
        bool Accept(const TermInfo& record) const override;

    private:
        const TermInfoList* negatives_;
    };

    // The records found in one content entity.
    class TermFilterTermsFromContentEntity : public TermFilter {
    public:
        explicit TermFilterTermsFromContentEntity(const ContentEntity* entity) : entity_(entity) {}
        bool Accept(const TermInfo& record) const override { return record.entity == entity_; }

    private:
        const ContentEntity* entity_;
    };

    class TermFilterTermsFromUpdate : public TermFilter {
    public:
        bool Accept(const TermInfo& record) const override { return !record.from_lantrel; }
    };

    class TermFilterTermsFromLantrel : public TermFilter {
    public:
        bool Accept(const TermInfo& record) const override { return record.from_lantrel; }
    };

    // The filtration interface is looked up in the context when filtration is on. The settings
    // are copied; the interpreter and the session (may be null) must outlive the context.
    CFLibCheckContext(dynamic_context_t* context, const VEXAllocator* allocator,
                      ContentInterpreter* interpreter, void* content_filter, const VEXCheckSettings* settings,
                      LantrelSessionContext* lantrel);
    virtual ~CFLibCheckContext();
    CFLibCheckContext(const CFLibCheckContext&) = delete;
    CFLibCheckContext& operator=(const CFLibCheckContext&) = delete;

    // Rule operations.
    unsigned CallFilter(bool* flag) override;
    int GetCategoryID(const char* category) override;
    bool CheckTermsByCategory(const char* category, bool* flag) override;
    bool CheckRecentTerms(bool* flag) override;
    const char* GetMD5OfWorkedTermsByCategory(const char* category) override;
    const char* GetMD5OfRecentSamples() override;

    // Hooks the message check context replaces: run after a filter pass, and the once-per-check
    // refresh of the real-time bases. Both answer 12 here.
    virtual int SetCFAttributes();
    virtual int GetNewLantrelBase();
    virtual void* GetContentFilter();
    // A different filter makes the interpreter forget the filter runs of every entity.
    virtual void SetContentFilter(void* filter);

    // True when a filtration setting changed; a new pass and new worked terms follow.
    bool CFReconfigure(const VEXCheckSettings* settings);
    // Builds the worked terms once per pass; an engine error code.
    int FillWorkedTerms();
    // Appends copies of the worked terms the filter accepts (none without a filter); 0, or 3 when
    // memory runs out, the copies made so far kept.
    int SelectTerms(TermInfoList* out, const TermFilter* filter) const;
    // Made through the context's allocator; released with DestroyAndFreeObjects(allocator, f, 1).
    // Throw VEXErrorException (3, or the text copy's code).
    TermFilter* NewTermFilterByCategory(const char* category);
    TermFilter* NewTermFilterExceptCategory(const char* category);

    // The texts of the matched categories joined by "; ", a child's leaving out its parent's.
    int GetMatchedCategoriesText(TEString<char>& out);
    // The first found term whose category text contains `text`; filter null: the one in use.
    int FindCategoryIdBySubstring(const char* text, void* filter, uint16_t* id);
    const TermInfoList& GetWorkedTerms() const { return worked_terms_; }

    CFLibraryInterface* GetCFInterface() const { return m_cfInterface; }
    ContentInterpreter* GetContentInterpreter() const { return interpreter_; }
    LantrelSessionContext* GetLantrelSession() const { return lantrel_; }
    bool IsFiltered() const { return filtered_; }

    // A filter made through the allocator, released with DestroyAndFreeObjects; allocation failure
    // throws VEXErrorException (3), a failing constructor its own exception.
    template <class Filter, class... Args>
    static TermFilter* NewFilter(const VEXAllocator* allocator, Args&&... args);
    // The same held by a shared pointer whose deleter destroys and frees it there.
    template <class Filter, class... Args>
    static std::shared_ptr<TermFilter> MakeFilter(const VEXAllocator* allocator, Args&&... args);

protected:
    // "Recent Terms" marks the terms of the newest samples.
    static constexpr const char* kRecentTerms = "Recent Terms";

    // Adds a record for every found term of every entity under `filter`; an engine error code,
    // the records made before a failure kept.
    int CollectFoundTerms(TermInfoList* list, void* filter, bool from_lantrel);
    // 0, or 3 when memory runs out (the record then owns nothing).
    int MakeTermInfo(TermInfo* record, const FoundTerm& term, bool from_lantrel, ContentEntity* entity,
                     void* filter);
    // top/.../category on the allocator, or null.
    char* BuildCategoryPath(uint16_t category_id);
    void ApplyContentMask();
    void LookUpCFInterface();
    bool FiltrationOn() const;
    // The content filter of real-time base `kind` (0 positive, 1 negative); null without a session.
    virtual void* GetLantrelFilter(int kind);

    void* m_contentFilter;
    CFLibraryInterface* m_cfInterface = nullptr;
    ContentInterpreter* interpreter_;
    const VEXAllocator* allocator_;
    VEXCheckSettings* settings_ = nullptr;
    dynamic_context_t* context_;
    bool filtered_ = false;
    LantrelSessionContext* lantrel_;
    TermInfoList worked_terms_;
    bool worked_terms_built_ = false;

    using Text = std::basic_string<char, std::char_traits<char>, VexStdAllocator<char, ThrowBadAlloc>>;
    using Md5Cache =
        std::map<Text, Text, std::less<Text>, VexStdAllocator<std::pair<const Text, Text>, ThrowBadAlloc>>;
    Md5Cache md5_cache_;
    Text recent_samples_;
};

template <class Filter, class... Args>
CFLibCheckContext::TermFilter* CFLibCheckContext::NewFilter(const VEXAllocator* allocator, Args&&... args) {
    return vex::NewOrThrow<Filter>(allocator, std::forward<Args>(args)...);
}

template <class Filter, class... Args>
std::shared_ptr<CFLibCheckContext::TermFilter> CFLibCheckContext::MakeFilter(const VEXAllocator* allocator,
                                                                             Args&&... args) {
    TermFilter* filter = NewFilter<Filter>(allocator, std::forward<Args>(args)...);
    try {
        return std::shared_ptr<TermFilter>(
            filter, [allocator](TermFilter* p) { DestroyAndFreeObjects(allocator, p, 1); });
    } catch (...) {
        DestroyAndFreeObjects(allocator, filter, 1);
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
}
