/*
 * Gives the engine one class whose virtual methods reach the rest of the filter code, so a caller
 * needs the interface pointer and the order of the methods rather than linked symbols. The methods
 * fall into groups that pass handles to one another: opening and running a filter, walking and
 * editing a category tree, compiling and saving databases, extracting text, and handling work
 * lists and matches. Filters, databases, extractors and term lists travel as void pointers, while
 * categories, work lists and results keep their types. The class declares no fields of its own.
 */
#pragma once

// The filtration library's one published face: interface 105020000 in the engine's library
// context, a table of 68 operations in fixed slot order.
//
// Slots whose parts are not in this library yet (the document compiler) answer as their callee
// does for an object it cannot use: status 1.

#include <stddef.h>
#include <stdint.h>

#include "CFDocStatus.h"
#include "CategoryCatalogue.h"
#include "SamplesDatabase.h"
#include "WorkList.h"
#include "plugin/PluginInterface.h"
#include "LanguageCodes.h"

// Only pointers to it appear below, so the bare declaration is enough and users of this header
// need no storage header.
struct fstorage;

constexpr uint64_t kFiltrationInterfaceId = 105020000;
constexpr uint32_t kFiltrationLibraryId = 1;

// New virtual methods take table positions in the order they are declared. Inserting, removing or
// swapping one moves those behind it, and a caller built against the old order would then run the
// wrong method. A changed parameter list breaks such callers too.
class CFLibraryInterface : public PluginInterface, public INonCopyable {
public:
    CFLibraryInterface(const VEXAllocator* allocator, dynamic_context_t* context)
        : PluginInterface(allocator, context) {}
    ~CFLibraryInterface() override {}

    // Slots 4 .. 67.
    virtual int CompileDatabase(const VEXAllocator*, void* owner, const char* path, const void* options,
                                CFDocReport* report, void* reserved, const void* sources, size_t count);
    // Has the same parameter list as CompileDatabase, so the compiler does not notice when a
    // caller picks the wrong one of the two.
    virtual int CompileDatabaseFromDocuments(const VEXAllocator*, void* owner, const char* path, const void* options,
                                             CFDocReport* report, void* reserved, const void* sources, size_t count);
    virtual void* filter_open(const VEXAllocator*, void* owner, const char* path);
    virtual void* filter_open_fs(const VEXAllocator*, void* owner, fstorage* storage);
    virtual int IsFilterDatabase(fstorage* storage);
    // The handle is untyped, so a database handle passed here by mistake compiles without a
    // warning.
    virtual int IsUtf8Mode(void* filter);
    virtual ContentFilterResult* FilterText(void* filter, const void* subject, const void* body,
                                            ContentFilterResult* result, int merge_mode);
    virtual int filter_close(void* filter);
    virtual void FreeResult(ContentFilterResult* result);
    // Both texts come with their lengths, while AddTerm and NormalizeTermText take a bare
    // character pointer without one.
    virtual int NormalizeText(void* filter, const char* subject, size_t subject_length, const char* body,
                              size_t body_length, uint32_t outputs, void* records, size_t capacity);
    virtual CatalogueCategory* GetRootCategory(void* filter);
    // Ids are 16 bits wide and a larger integer is cut on the way in: 65537 arrives as 1. Check
    // the range before the call.
    virtual CatalogueCategory* GetCategoryById(void* filter, uint16_t id);
    virtual CatalogueCategory* ParentCategory(CatalogueCategory* category);
    virtual CatalogueCategory* NextSiblingCategory(CatalogueCategory* category);
    virtual CatalogueCategory* FirstChildCategory(CatalogueCategory* category);
    virtual const char* GetCategoryName(CatalogueCategory* category);
    virtual const char* GetCategoryText(CatalogueCategory* category);
    virtual uint16_t GetCategoryId(CatalogueCategory* category);
    virtual int IsCategoryHidden(CatalogueCategory* category);
    virtual int64_t GetCategoryRelLimit(CatalogueCategory* category);
    virtual int64_t GetCategoryDiffLimit(CatalogueCategory* category);
    virtual void* filterdb_create(const VEXAllocator*, void* owner, const void* config, fstorage* storage);
    virtual int filterdb_save(void* database, int mode);
    virtual int filterdb_close(void* database);
    virtual void filterdb_config_default(void* config);
    virtual CatalogueCategory* AddRootCategory(CategoryCatalogue* catalogue, const CategoryInfo* info);
    virtual CatalogueCategory* AddChildCategory(CatalogueCategory* category, const CategoryInfo* info);
    virtual CatalogueCategory* AddSiblingCategory(CatalogueCategory* category, const CategoryInfo* info);
    virtual CatalogueCategory* FindSameLevelCategory(CatalogueCategory* category, const char* name);
    virtual CatalogueCategory* CatalogueRoot(CategoryCatalogue* catalogue);
    virtual int SetCategoryText(CatalogueCategory* category, const char* text);
    // Shares its signature with FirstChildCategory but holds its own slot; dropping either would
    // shift the methods declared after it.
    virtual CatalogueCategory* FirstChildOf(CatalogueCategory* category);
    virtual void InitCategoryInfo(CategoryInfo* info);
    virtual void SetTextHandler(void* extractor, void* handler);
    virtual int ExtractAndDestroy(void* extractor, const void* buffer, size_t length);
    virtual int Extract(void* extractor, const void* buffer, size_t length);
    virtual void* CreateTextExtractor(const VEXAllocator*, dynamic_context_t*, uint32_t options, uint32_t formats,
                                      void* handler_context, void* features);
    virtual int GetExtractedFormat(void* extractor);
    virtual void* GetFoundTerms(void* terms);
    virtual void SortFoundTerms(void* found);
    virtual void FreeFoundTerms(void* found);
    virtual int AddTerm(void* terms, const void* options, const char* text);
    virtual const char* CFDocErrorText(int32_t code);
    virtual const char* CFDocIssueText(int32_t code);
    virtual const char* FormatCFDocMessage(const CFDocStatus* status, char* buffer, size_t size, int with_file);
    virtual int FreeWorkList(WorkList* list);
    virtual uint64_t DropUntouchedEntries(WorkList* list);
    virtual uint64_t DropEmptyEntries(WorkList* list);
    virtual void StampAndSortWorkList(void* stamp, WorkList* list);
    virtual WorkList* CloneWorkList(WorkList* list);
    virtual int MergeCategoryResults(WorkList* list, ContentFilterResult* result, int mode);
    virtual void StampAndSortSampleMatches(void* stamp, void* matches);
    virtual void* CloneSampleMatches(void* matches);
    virtual void FreeSampleMatches(void* matches);
    virtual int CategoryRateReached(void* filter, uint16_t item, double rate);
    virtual int NormalizeTermText(const VEXAllocator*, void* owner, const char* text, char** normal, size_t* length,
                                  int pairs, int fold, int utf8, uint32_t lcid, int extra);
    virtual int LookupById(SamplesDatabase* samples, uint16_t id, const char** text);
    virtual uint32_t LanguageCodeToLcid(const char* code);
    // Not a drop-in for CompileDatabase: a storage takes the place of the path and there is no
    // reserved argument, so sources follows the report directly.
    virtual int CompileDatabaseIntoStorage(const VEXAllocator*, void* owner, fstorage* storage, const void* options,
                                           CFDocReport* report, const void* sources, size_t count);
    virtual int LibraryVersionMajor();
    virtual int LibraryVersionMinor();
    virtual int LibraryVersionCrFix();
    virtual int LibraryVersionBuild();
    virtual const char* LibraryVersionString();

    // These overrides reuse the base class's slots, so their place in the class does not affect
    // the table. The numbers and the string are separate literals that nothing keeps in step:
    // going to build 28 means editing both Build and Text.
    uint32_t Major() override { return 6; }
    uint32_t Minor() override { return 1; }
    uint32_t CrFix() override { return 1; }
    uint32_t Build() override { return 27; }
    const char* Text() override { return "6.1.1.27"; }
};

// Called by the engine for its built-in library 1: loads the code-page library through the
// plug-in information and registers the interface. True in the low byte on success.
int CFLibraryInitCallback(dynamic_context_t* context, const VEXAllocator* allocator, PluginLocation* locations,
                          uint32_t count);
