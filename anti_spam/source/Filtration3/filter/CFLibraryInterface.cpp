/*
 * Exposes the content filter, its database builder, the category catalogue, text extraction and
 * term handling as methods of one interface object. CFLibraryInitCallback prepares the context and
 * registers the factory that creates this object. The methods are thin adapters: they turn untyped
 * handles back into their real types, derive an owner record or a catalogue where the inner
 * function needs one, and forward the call. The state lives in the handles the caller passes in,
 * and the casts are unchecked, so a handle of the wrong kind is not noticed here. Null handling
 * differs from method to method.
 */
#include "CFLibraryInterface.h"

#include <string.h>

#include <new>

#include "CFDoc.h"
#include "ContentDigests.h"
#include "ContentFilter.h"
#include "DIdavo/VEXError.h"
#include "DIdavo/VexMemory.h"
#include "Extractor.h"
#include "FilterDatabase.h"
#include "FilterDbConfig.h"
#include "LingProcPort.h"
#include "TermNormalization.h"
#include "WorkListCatalogue.h"
#include "fstorage.h"
#include "plugin/PluginLoader.h"
#include "terms/TermsBase.h"

namespace {

// Id under which CFLibraryInitCallback loads the library it depends on.
constexpr uint32_t kCodepageLibraryId = 8;

// Factory given to context_register_interface, so its signature has to stay the one that call
// expects. The new object receives the same allocator and context as the factory.
PluginInterface* CreateInterface(const VEXAllocator* allocator, dynamic_context_t* context) {
    return vex::NewOrThrow<CFLibraryInterface>(allocator, allocator, context);
}

// The owner argument of the slots is the library's dynamic context.
FilterDbOwner OwnerOf(void* owner) { return filterdb_owner(static_cast<const dynamic_context_t*>(owner)); }

// A plain cast: null stays null, and nothing proves that the handle really is a ContentFilter.
ContentFilter* FilterOf(void* filter) { return static_cast<ContentFilter*>(filter); }

// Gives null both for a null filter and for a filter without a database. Callers such as
// GetRootCategory and GetCategoryById hand that null on to the catalogue functions without testing
// it.
CategoryCatalogue* CatalogueOf(void* filter) {
    ContentFilter* f = FilterOf(filter);
    return f != nullptr && f->database != nullptr ? f->database->catalogue : nullptr;
}

}  // namespace

// The steps run in order and the first failure ends them with false: globals, then the codepage
// library, then the check for this library's own slot. The interface is registered last, so it is
// not offered while something it depends on failed to load.
int CFLibraryInitCallback(dynamic_context_t* context, const VEXAllocator* allocator, PluginLocation* locations,
                          uint32_t count) {
    if (context == nullptr) return false;
    if (!init_library_globals(context, allocator)) return false;
    // Only the low byte of the result counts: 0x101 passes, while 0x100 is taken as a failure.
    if ((load_plugin_library(context, allocator, kCodepageLibraryId, "InitLibrary", locations, count) & 0xFF) == 0)
        return false;
    // The registration below is made under this library id, so the id must already have a slot in
    // the context.
    if (context_get_library_slot(context, kFiltrationLibraryId) == nullptr) return false;
    return context_register_interface(context, kFiltrationInterfaceId, kFiltrationLibraryId, CreateInterface);
}

// The owner is a dynamic context, from which the record of parts is derived. That record is a
// local variable, so the pointer to it is valid only during the call. The sources must be
// CFDocFileSource records; CompileDatabaseFromDocuments takes the same argument list but reads
// them as CFDocBufferSource, and the compiler cannot catch a mix-up through the void pointer.
int CFLibraryInterface::CompileDatabase(const VEXAllocator* allocator, void* owner, const char* path,
                                        const void* options, CFDocReport* report, void* reserved, const void* sources,
                                        size_t count) {
    const FilterDbOwner parts = filterdb_owner(static_cast<const dynamic_context_t*>(owner));
    return BuildDatabaseFromFiles(allocator, &parts, path, static_cast<const CFDocBuildOptions*>(options), report,
                                  reserved, static_cast<const CFDocFileSource*>(sources), count);
}
int CFLibraryInterface::CompileDatabaseFromDocuments(const VEXAllocator* allocator, void* owner, const char* path,
                                                     const void* options, CFDocReport* report, void* reserved,
                                                     const void* sources, size_t count) {
    const FilterDbOwner parts = filterdb_owner(static_cast<const dynamic_context_t*>(owner));
    return BuildDatabaseFromBuffers(allocator, &parts, path, static_cast<const CFDocBuildOptions*>(options), report,
                                    reserved, static_cast<const CFDocBufferSource*>(sources), count);
}
// The address of the local owner record is passed on, so whatever the opened filter keeps from it
// has to be copied before this method returns. The same holds for filter_open_fs and
// filterdb_create.
void* CFLibraryInterface::filter_open(const VEXAllocator* allocator, void* owner, const char* path) {
    const FilterDbOwner o = OwnerOf(owner);
    return ::filter_open(allocator, &o, path);
}
void* CFLibraryInterface::filter_open_fs(const VEXAllocator* allocator, void* owner, fstorage* storage) {
    const FilterDbOwner o = OwnerOf(owner);
    return ::filter_open_fs(allocator, &o, storage);
}
// Looks only for the configuration section and does not open or check the database, so 1 does not
// promise that filter_open_fs will succeed. Null storage gives 0.
int CFLibraryInterface::IsFilterDatabase(fstorage* storage) {
    return storage != nullptr && fstorage_find_section(storage, kSectionFilterConfig) != nullptr ? 1 : 0;
}
int CFLibraryInterface::IsUtf8Mode(void* filter) { return filter_is_utf8(FilterOf(filter)); }

// Subject and body must both point to TextPart records, not to raw characters; NormalizeText, by
// contrast, takes character pointers with lengths.
ContentFilterResult* CFLibraryInterface::FilterText(void* filter, const void* subject, const void* body,
                                                    ContentFilterResult* result, int merge_mode) {
    return filter_process(FilterOf(filter), static_cast<const TextPart*>(subject), static_cast<const TextPart*>(body),
                          result, merge_mode);
}
// The leading :: is essential. The member has the same name and takes a void pointer, so without
// the prefix the call would pick the member again and recurse without end. This also applies to
// filterdb_save, filterdb_close, filterdb_config_default, NormalizeText and LanguageCodeToLcid.
int CFLibraryInterface::filter_close(void* filter) { return ::filter_close(FilterOf(filter)); }
void CFLibraryInterface::FreeResult(ContentFilterResult* result) { filter_result_free(result); }
// The records must be an array of ContentDigest, with capacity passed on unchanged as its limit.
int CFLibraryInterface::NormalizeText(void* filter, const char* subject, size_t subject_length, const char* body,
                                      size_t body_length, uint32_t outputs, void* records, size_t capacity) {
    return ::NormalizeText(FilterOf(filter), subject, subject_length, body, body_length, outputs,
                           static_cast<ContentDigest*>(records), capacity);
}
// Starts from a filter handle, whereas CatalogueRoot starts from the catalogue itself; both end in
// cf_catalogue_first.
CatalogueCategory* CFLibraryInterface::GetRootCategory(void* filter) { return cf_catalogue_first(CatalogueOf(filter)); }
CatalogueCategory* CFLibraryInterface::GetCategoryById(void* filter, uint16_t id) {
    return cf_catalogue_get(CatalogueOf(filter), id);
}
CatalogueCategory* CFLibraryInterface::ParentCategory(CatalogueCategory* c) { return cf_category_parent(c); }
CatalogueCategory* CFLibraryInterface::NextSiblingCategory(CatalogueCategory* c) { return cf_category_next(c); }
CatalogueCategory* CFLibraryInterface::FirstChildCategory(CatalogueCategory* c) { return cf_category_first_child(c); }
const char* CFLibraryInterface::GetCategoryName(CatalogueCategory* c) { return cf_category_name(c); }
const char* CFLibraryInterface::GetCategoryText(CatalogueCategory* c) { return cf_category_text(c); }
uint16_t CFLibraryInterface::GetCategoryId(CatalogueCategory* c) { return cf_category_id(c); }
// A null category gives -1. Since that is non-zero, a bare truth test would read it as hidden, so
// compare the result explicitly.
int CFLibraryInterface::IsCategoryHidden(CatalogueCategory* c) { return c != nullptr ? cf_category_hidden(c) : -1; }
// Here too -1 marks a null category and is not a limit; callers must test for it before comparing
// rates. GetCategoryDiffLimit follows the same rule.
int64_t CFLibraryInterface::GetCategoryRelLimit(CatalogueCategory* c) {
    return c != nullptr ? cf_category_rellimit(c) : -1;
}
int64_t CFLibraryInterface::GetCategoryDiffLimit(CatalogueCategory* c) {
    return c != nullptr ? cf_category_difflimit(c) : -1;
}
// The config must be a FilterDatabaseConfig, the same type that filterdb_config_default fills in.
void* CFLibraryInterface::filterdb_create(const VEXAllocator* allocator, void* owner, const void* config,
                                          fstorage* storage) {
    const FilterDbOwner o = OwnerOf(owner);
    return ::filterdb_create(allocator, &o, static_cast<const FilterDatabaseConfig*>(config), storage);
}
int CFLibraryInterface::filterdb_save(void* database, int mode) {
    return ::filterdb_save(static_cast<FilterDatabase*>(database), mode);
}
int CFLibraryInterface::filterdb_close(void* database) { return ::filterdb_close(static_cast<FilterDatabase*>(database)); }
void CFLibraryInterface::filterdb_config_default(void* config) {
    ::filterdb_config_default(static_cast<FilterDatabaseConfig*>(config));
}
CatalogueCategory* CFLibraryInterface::AddRootCategory(CategoryCatalogue* catalogue, const CategoryInfo* info) {
    return cf_catalogue_add_root(catalogue, info);
}
CatalogueCategory* CFLibraryInterface::AddChildCategory(CatalogueCategory* c, const CategoryInfo* info) {
    return cf_category_add_child(c, info);
}
CatalogueCategory* CFLibraryInterface::AddSiblingCategory(CatalogueCategory* c, const CategoryInfo* info) {
    return cf_category_add_sibling(c, info);
}
CatalogueCategory* CFLibraryInterface::FindSameLevelCategory(CatalogueCategory* c, const char* name) {
    return cf_category_find_same_level(c, name);
}
CatalogueCategory* CFLibraryInterface::CatalogueRoot(CategoryCatalogue* catalogue) {
    return cf_catalogue_first(catalogue);
}
int CFLibraryInterface::SetCategoryText(CatalogueCategory* c, const char* text) { return cf_category_set_text(c, text); }
CatalogueCategory* CFLibraryInterface::FirstChildOf(CatalogueCategory* c) { return cf_category_first_child(c); }

// Resets the whole record before setting the non-zero defaults, so it has to be called before the
// caller fills in its own fields, or they are lost. Reversing the order inside would wipe the
// defaults as well. A null record is ignored.
void CFLibraryInterface::InitCategoryInfo(CategoryInfo* info) {
    if (info == nullptr) return;
    *info = CategoryInfo{};
    info->rellimit = 40;
    info->difflimit = 95;
    info->termDefaults.flags = 0x0F30;
    info->termDefaults.language = 1049;
    info->termDefaults.weight = 10;
}

// The handler arrives as a void pointer and must really be a TextHandler, because the cast accepts
// anything. A null extractor is ignored without a report.
void CFLibraryInterface::SetTextHandler(void* extractor, void* handler) {
    if (extractor != nullptr) static_cast<TExtractor*>(extractor)->SetTextHandler(reinterpret_cast<TextHandler>(handler));
}
// ProcessAndDestroy is static and gets the extractor as an ordinary argument, even when it is
// null. Extract calls a member on the object and therefore has to turn null away first.
int CFLibraryInterface::ExtractAndDestroy(void* extractor, const void* buffer, size_t length) {
    return TExtractor::ProcessAndDestroy(static_cast<TExtractor*>(extractor), static_cast<const uint8_t*>(buffer),
                                         length);
}
int CFLibraryInterface::Extract(void* extractor, const void* buffer, size_t length) {
    // The same -22 is returned by AddTerm for a null argument.
    if (extractor == nullptr) return -22;
    return static_cast<TExtractor*>(extractor)->Process(static_cast<const uint8_t*>(buffer), length);
}
void* CFLibraryInterface::CreateTextExtractor(const VEXAllocator* allocator, dynamic_context_t* context,
                                              uint32_t options, uint32_t formats, void* handler_context,
                                              void* features) {
    return TExtractor::Create(allocator, context, options, formats, handler_context,
                              static_cast<FeaturesHolder*>(features));
}
// A null extractor gives 0, so 0 alone does not show that an extractor was there.
int CFLibraryInterface::GetExtractedFormat(void* extractor) {
    return extractor != nullptr ? static_cast<int>(static_cast<TExtractor*>(extractor)->GetFormat()) : 0;
}
// A null result can go straight to SortFoundTerms or FreeFoundTerms, which both ignore null.
void* CFLibraryInterface::GetFoundTerms(void* terms) {
    return terms != nullptr ? zel_terms_base_found_terms(static_cast<TermsBase*>(terms)) : nullptr;
}
void CFLibraryInterface::SortFoundTerms(void* found) {
    if (found != nullptr) zel_found_terms_sort(static_cast<FoundTermsList*>(found));
}
void CFLibraryInterface::FreeFoundTerms(void* found) {
    if (found != nullptr) zel_found_terms_free(static_cast<FoundTermsList*>(found));
}
// Terms and text are required. The options are not tested, so a null there reaches
// zel_terms_base_add.
int CFLibraryInterface::AddTerm(void* terms, const void* options, const char* text) {
    if (terms == nullptr || text == nullptr) return -22;
    return zel_terms_base_add(static_cast<TermsBase*>(terms), static_cast<const TermAttributes*>(options), text);
}
const char* CFLibraryInterface::CFDocErrorText(int32_t code) { return CFDocErrorString(code); }
// The result is null for code 0, so test it before printing; CFDocErrorText, in contrast, has a
// string for every code.
const char* CFLibraryInterface::CFDocIssueText(int32_t code) { return CFDocIssueString(code); }
const char* CFLibraryInterface::FormatCFDocMessage(const CFDocStatus* status, char* buffer, size_t size,
                                                   int with_file) {
    return FormatCFDocError(status, buffer, size, with_file);
}
int CFLibraryInterface::FreeWorkList(WorkList* list) { return work_list_free(list); }
uint64_t CFLibraryInterface::DropUntouchedEntries(WorkList* list) { return term_list_drop_unmarked(list); }
// Which entries go is decided by term_list_drop_weak, and for DropUntouchedEntries by
// term_list_drop_unmarked; go by those rules rather than by the names of these two methods.
uint64_t CFLibraryInterface::DropEmptyEntries(WorkList* list) { return term_list_drop_weak(list); }
// The first argument is ignored: the catalogue comes from the list itself. The null test is needed
// because the address of a member of the list is taken.
void CFLibraryInterface::StampAndSortWorkList(void*, WorkList* list) {
    if (list != nullptr) term_list_mark_and_sort(&list->catalogue, list);
}
WorkList* CFLibraryInterface::CloneWorkList(WorkList* list) { return work_list_clone(list); }
int CFLibraryInterface::MergeCategoryResults(WorkList* list, ContentFilterResult* result, int mode) {
    return result_merge_categories(list, result, mode);
}
// Despite its name, stamp must be a filter handle, since CatalogueOf casts it to ContentFilter.
// The view is a local, valid only until the sort returns.
void CFLibraryInterface::StampAndSortSampleMatches(void* stamp, void* matches) {
    const CatalogueView view = catalogue_view(CatalogueOf(stamp));
    sample_match_list_stamp_and_sort(&view, static_cast<SampleMatchList*>(matches));
}
void* CFLibraryInterface::CloneSampleMatches(void* matches) {
    return sample_match_list_clone(static_cast<const SampleMatchList*>(matches));
}
void CFLibraryInterface::FreeSampleMatches(void* matches) { sample_match_list_free(static_cast<SampleMatchList*>(matches)); }
// Packs the category id and the rate into a query that lives only for this call. The catalogue may
// be null when the filter has no database.
int CFLibraryInterface::CategoryRateReached(void* filter, uint16_t item, double rate) {
    const CategoryRateQuery query{item, rate};
    return ::CategoryRateReached(CatalogueOf(filter), &query);
}
// Needs the owner's context to derive the language environment, which is again a local passed by
// address. The flags and lcid go through unchanged.
int CFLibraryInterface::NormalizeTermText(const VEXAllocator* allocator, void* owner, const char* text,
                                          char** normal, size_t* length, int pairs, int fold, int utf8,
                                          uint32_t lcid, int extra) {
    const LingEnvironment environment = lingproc_environment(static_cast<const dynamic_context_t*>(owner));
    return ::NormalizeTermText(allocator, &environment, text, normal, length, pairs, fold, utf8, lcid, extra);
}
int CFLibraryInterface::LookupById(SamplesDatabase* samples, uint16_t id, const char** text) {
    return samples_db_lookup(samples, id, text);
}
uint32_t CFLibraryInterface::LanguageCodeToLcid(const char* code) { return ::LanguageCodeToLcid(code); }
// Writes to an existing storage instead of a path. The sources are CFDocBufferSource records, as
// in CompileDatabaseFromDocuments, and there is no reserved argument.
int CFLibraryInterface::CompileDatabaseIntoStorage(const VEXAllocator* allocator, void* owner, fstorage* storage,
                                                   const void* options, CFDocReport* report, const void* sources,
                                                   size_t count) {
    const FilterDbOwner parts = filterdb_owner(static_cast<const dynamic_context_t*>(owner));
    return BuildDatabaseInStorage(allocator, &parts, storage, static_cast<const CFDocBuildOptions*>(options), report,
                                  static_cast<const CFDocBufferSource*>(sources), count);
}
// The four numbers and the string below are separate constants. Change them together, or callers
// that compare numbers and callers that print the string will see different versions.
int CFLibraryInterface::LibraryVersionMajor() { return 6; }
int CFLibraryInterface::LibraryVersionMinor() { return 1; }
int CFLibraryInterface::LibraryVersionCrFix() { return 1; }
int CFLibraryInterface::LibraryVersionBuild() { return 27; }
const char* CFLibraryInterface::LibraryVersionString() { return "6.1.1.27"; }
