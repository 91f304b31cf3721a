/*
 * Declares a handle that embeds all three parts by value, and the free functions that work on it.
 * Creating, opening and closing take a pointer to the caller's handle pointer, while the other
 * calls take the handle itself. The status field tells which part is in use. Results leave either
 * through arrays the caller supplies along with their capacity, or as a separate list object with
 * its own sort and free calls.
 */
#pragma once

// The one handle through which the library uses a terms base: a writable base, a read-only
// view and a matcher, of which one side is in use at a time.

#include <cstdint>

#include "CFLingProc.h"
#include "FltTermsBaseRO.h"
#include "FltTermsBaseWR.h"
#include "FltTermsMatcher.h"

// Used here only through pointers, so a declaration is enough and the catalogue header need not be
// included.
struct CategoryCatalogue;

struct TermsBase {
    // One allocator pointer goes to the handle and to all three parts, so the allocator has to
    // outlive the handle. Everything else starts as zero, which makes a fresh handle an empty one.
    explicit TermsBase(const VEXAllocator* a) : allocator(a), writable(a), readOnly(a), matcher(a) {}

    const VEXAllocator* allocator;
    fstorage* storage = nullptr;
    uint8_t ownsStorage = 0;
    uint8_t closePending = 0;
    // Members are destroyed in reverse order, so the matcher goes before the two bases; keep it
    // declared after them.
    FltTermsBaseWR writable;
    FltTermsBaseRO readOnly;
    FltTermsMatcher matcher;
    uint32_t status = 0;  // 0 empty, 1 writable, 2 read-only, 3 failed
};

struct FoundTermsList {
    uint64_t wordCount;
    uint32_t primaryLanguage;
    uint32_t secondaryLanguage;
    // Array whose entries 0 to count - 1 are filled; loops over it must stop at count, not at
    // capacity.
    FoundTerm* items;
    uint64_t count;
    uint64_t capacity;
    const VEXAllocator* allocator;
};

int zel_terms_base_create(const VEXAllocator* allocator, TermsBase** slot, CFLingProc* processor);
int zel_terms_base_create_inner(const VEXAllocator* allocator, TermsBase** slot, LingPort* processor);
int zel_terms_base_open(const VEXAllocator* allocator, TermsBase** slot, CFLingProc* processor, const char* path,
                        int mode);
int zel_terms_base_open_fs(const VEXAllocator* allocator, TermsBase** slot, CFLingProc* processor,
                           fstorage* storage, int mode);
int zel_terms_base_open_fs_inner(const VEXAllocator* allocator, TermsBase** slot, LingPort* processor,
                                 fstorage* storage, int mode);
int zel_terms_base_add(TermsBase* handle, const TermAttributes* attributes, const char* text);
int zel_terms_base_enum(TermsBase* handle, TermsEnumCallback callback, void* user, int checkExport);
int zel_terms_base_save(TermsBase* handle, const TermsBaseSaveOptions* options);
int zel_terms_base_save_fs(TermsBase* handle, const TermsBaseSaveOptions* options, fstorage* storage);
int zel_terms_base_save_path(TermsBase* handle, const TermsBaseSaveOptions* options, const char* path);
int zel_terms_base_close(TermsBase** slot);
int64_t zel_terms_base_match(TermsBase* handle, CategoryMatch* out, uint64_t capacity, const LingResultHolder* text,
                             const CategoryCatalogue* catalogue);
int64_t zel_terms_base_match_inner(TermsBase* handle, CategoryMatch* out, uint64_t capacity, const LingResult* text,
                                   const CategoryCatalogue* catalogue);
int zel_terms_base_match_text(TermsBase* handle, const LingResultHolder* text);
int zel_terms_base_match_with(TermsBase* handle, FltTermsMatcher* matcher, const LingResultHolder* text);
int64_t zel_terms_base_category_count(const TermsBase* handle);
int64_t zel_terms_base_get_categories(const TermsBase* handle, CategoryMatch* out, uint64_t capacity);
int64_t zel_terms_base_found_term_count(const TermsBase* handle);
int64_t zel_terms_base_get_found_terms(TermsBase* handle, FoundTermInfo* summary, FoundTerm* out,
                                       uint64_t capacity);
FoundTermsList* zel_terms_base_found_terms(TermsBase* handle);
void zel_found_terms_sort(FoundTermsList* list);
void zel_found_terms_free(FoundTermsList* list);
void zel_found_term_clear(FoundTerm* term);
int zel_terms_base_dump(TermsBase* handle, int dumpIndexes, int dumpTerms);
// The order of zel_found_terms_sort: below 0, 0 or above 0.
int FoundTermCompare(const FoundTerm* a, const FoundTerm* b);
