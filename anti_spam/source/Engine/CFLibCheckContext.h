#pragma once

// The term-filtration check context: the record of one found term, the list that owns such
// records, and the predicates that select records for the rule scripts' questions.

#include <cstdint>
#include <memory>

#include "DIdavo/EString.h"
#include "DIdavo/VEXAllocator.h"

class ContentEntity;

class CFLibCheckContext {
public:
    // One term found in one content entity. Its layout is shared with the filtration code.
    struct TermInfo {
        uint16_t key;
        uint16_t attribute;
        uint16_t category_id;
        uint8_t flags[2];
        char* text;  // owned
        uint64_t values[4];  // the third and fourth identify the term
        char* category_path;  // owned
        uint32_t not_recent;
        const VEXAllocator* allocator;  // of the three owned texts
        ContentEntity* entity;  // not owned
        char* category_text;  // owned
        bool from_lantrel;  // found by a real-time base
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
        // Frees the three texts of every record, then the list's storage.
        void Destroy();

        int64_t Count() const { return count_; }
        const TermInfo& operator[](int64_t index) const { return items_[index]; }

    private:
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
        TermFilterExceptCategory(const VEXAllocator* allocator, const char* name) : by_category_(allocator, name) {}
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

    class TermFilterTermsFromUpdate : public TermFilter {
    public:
        bool Accept(const TermInfo& record) const override { return !record.from_lantrel; }
    };

    class TermFilterTermsFromLantrel : public TermFilter {
    public:
        bool Accept(const TermInfo& record) const override { return record.from_lantrel; }
    };

    // A filter made through the allocator and held by a shared pointer whose deleter destroys
    // and frees it there; allocation failure throws VEXErrorException (3).
    template <class Filter, class... Args>
    static std::shared_ptr<TermFilter> MakeFilter(const VEXAllocator* allocator, Args&&... args);
};

template <class Filter, class... Args>
std::shared_ptr<CFLibCheckContext::TermFilter> CFLibCheckContext::MakeFilter(const VEXAllocator* allocator,
                                                                             Args&&... args) {
    void* block = VEXMalloc(allocator, sizeof(Filter));
    if (block == nullptr) {
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
    TermFilter* filter;
    try {
        filter = new (block) Filter(std::forward<Args>(args)...);
    } catch (...) {
        VEXFree(allocator, block);
        throw;
    }
    try {
        return std::shared_ptr<TermFilter>(filter,
                                           [allocator](TermFilter* p) { DestroyAndFreeObjects(allocator, p, 1); });
    } catch (...) {
        DestroyAndFreeObjects(allocator, filter, 1);
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
}
