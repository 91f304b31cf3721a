// Building a filter database from an ordered list of sources: documents are read into it,
// compiled databases merged into it; the first failing source ends the build.

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "CFDocTarget.h"
#include "DIdavo/vex_log.h"
#include "DIdavo/VexMemory.h"
#include "fstorage.h"

namespace {

constexpr double kDefaultThreshold = 1000.0;
constexpr uint32_t kMergeClearedFlags = 0x3000;

struct Build {
    FilterDatabase* db;
    uint32_t flags;
    double threshold;
    CFDocReport* report;
};

int Fail(CFDocReport* report, int32_t code, int32_t module, int32_t detail, const char* file) {
    CFDocRecordStatus(report, code, module, detail, file);
    return report != nullptr && report->status.code != 0 ? report->status.code : code;
}

int RemovePartialOutput(const char* path, CFDocReport* report) {
    if (path == nullptr || unlink(path) == 0 || errno == ENOENT)
        return CFDOC_OK;
    return Fail(report, CFDOC_CANNOT_CREATE, CFDOC_MODULE_SYSTEM, errno, path);
}

void PrepareConfig(FilterDatabaseConfig* config, uint32_t flags) {
    filterdb_config_default(config);
    config->lingproc.flags = (flags & CFDOC_BUILD_KEEP_UTF8) != 0 ? config->lingproc.flags | LINGPORT_UTF8
                                                                  : config->lingproc.flags & ~LINGPORT_UTF8;
    config->lingproc.flags = (flags & CFDOC_BUILD_CJK) != 0 ? config->lingproc.flags | LINGPORT_CJK
                                                            : config->lingproc.flags & ~LINGPORT_CJK;
}

Build Start(FilterDatabase* db, const CFDocBuildOptions* options, CFDocReport* report) {
    Build build{db, options != nullptr ? options->flags : 0, kDefaultThreshold, report};
    if ((build.flags & CFDOC_BUILD_DENY_EXPORT) != 0)
        db->flags |= FILTERDB_EXPORT_DENIED;
    if ((build.flags & CFDOC_BUILD_THRESHOLD) != 0) {
        db->flags |= FILTERDB_DUPLICATE_THRESHOLD;
        build.threshold = options->threshold;
    }
    if ((build.flags & CFDOC_BUILD_STORE_TEXTS) != 0)
        db->flags |= FILTERDB_SAMPLE_TEXTS;
    CFDocInstallMarksHooks(db->catalogue);
    return build;
}

// A category under a hidden one is hidden. Walked with an explicit stack: documents may nest
// categories as deeply as they like.
void PropagateHiddenFlag(const VEXAllocator* allocator, CatalogueCategory* first) {
    struct Item {
        CatalogueCategory* category;
        bool hidden;
    };
    Item* stack = nullptr;
    size_t count = 0;
    size_t capacity = 0;
    auto push = [&](CatalogueCategory* c, bool hidden) {
        if (count == capacity) {
            void* grown = vex::ResizeArray(allocator, stack, capacity + 64);
            if (grown == nullptr)
                return false;
            stack = static_cast<Item*>(grown);
            capacity += 64;
        }
        stack[count++] = {c, hidden};
        return true;
    };
    bool ok = true;
    for (CatalogueCategory* c = first; c != nullptr && ok; c = cf_category_next(c))
        ok = push(c, false);
    while (ok && count > 0) {
        const Item item = stack[--count];
        CategoryInfo* info = cf_category_info(item.category);
        if (item.hidden)
            info->flags |= CFDOC_CATEGORY_HIDDEN;
        const bool hidden = (info->flags & CFDOC_CATEGORY_HIDDEN) != 0;
        for (CatalogueCategory* c = cf_category_first_child(item.category); c != nullptr && ok;
             c = cf_category_next(c)) {
            ok = push(c, hidden);
        }
    }
    if (!ok)
        vex_log_error("PropagateHiddenFlag: out of memory");
    VEXFree(allocator, stack);
}

// ---- merging a compiled database ----

struct TermMerge {
    FilterDatabase* target;
    const CategoryIdMap* map;
    CFDocReport* report;
};

int MergeTermCallback(const TermAttributes* attributes, const char* text, void* context) {
    auto* merge = static_cast<TermMerge*>(context);
    TermAttributes options = *attributes;
    options.category = category_id_map_lookup(merge->map, attributes->category);
    const int result = zel_terms_base_add(merge->target->terms, &options, text);
    if (result < 0)
        return result;
    if (result > 0 && merge->report != nullptr && merge->report->on_issue != nullptr) {
        static const int32_t kIssues[] = {0, 4, 5, 3, 3, 6};
        CFDocStatus warning{};
        warning.code = CFDOC_INVALID_DATA;
        warning.module = CFDOC_MODULE_XML;
        warning.detail = result <= 5 ? kIssues[result] : 10;
        CFDocStatus::SetText(&warning, text);
        if (merge->report->on_issue(merge->report, &warning) != 0)
            return -1;
    }
    if (merge->report != nullptr && merge->report->cancelled != nullptr &&
        merge->report->cancelled(merge->report)) {
        return -1;
    }
    return 0;
}

int CatalogueIssueCallback(void* user, const CatalogueIssue* issue) {
    auto* report = static_cast<CFDocReport*>(user);
    if (report == nullptr || report->on_issue == nullptr)
        return 0;
    CFDocStatus warning{};
    warning.code = issue->errorCode;
    warning.module = CFDOC_MODULE_XML;
    warning.detail = issue->issueCode;
    CFDocStatus::SetText(&warning, issue->text);
    return report->on_issue(report, &warning);
}

int MergeOpened(Build* build, FilterDatabase* source, const char* path) {
    FilterDatabase* db = build->db;
    CategoryIdMap* map = category_id_map_create(db->allocator);
    if (map == nullptr)
        return Fail(build->report, CFDOC_NO_MEMORY, CFDOC_MODULE_NONE, 0, path);
    int code = CFDOC_OK;
    CatalogueNotifier notifier{};
    notifier.callback = CatalogueIssueCallback;
    notifier.user = build->report;
    if (cf_catalogue_merge(db->catalogue, source->catalogue, map, &notifier) != 0) {
        code = Fail(build->report, CFDOC_PROCESSING_FAILED, CFDOC_MODULE_CATALOG, 0, path);
    } else if (sigdb_merge(db->sigdb, source->sigdb, map) != 0) {
        code = Fail(build->report, CFDOC_PROCESSING_FAILED, CFDOC_MODULE_SIGDB, 0, path);
    } else {
        TermMerge merge{db, map, build->report};
        if (zel_terms_base_enum(source->terms, MergeTermCallback, &merge, 0) != 0) {
            code = Fail(build->report, CFDOC_PROCESSING_FAILED, CFDOC_MODULE_TERMS, 0, path);
        }
    }
    category_id_map_free(map);
    return code;
}

// A file path, or data with its length.
int MergeDatabase(Build* build, const char* path, const void* data, uint64_t length) {
    FilterDatabase* db = build->db;
    if (path != nullptr && build->report != nullptr && build->report->on_source != nullptr) {
        build->report->on_source(build->report, path);
    }
    LingPort* port = db->lingproc->processor;
    LingFlagsGuard restore(port);
    port->ClearFlags(kMergeClearedFlags);
    FilterDatabase* source =
        path != nullptr ? filterdb_open_shared(db->allocator, &db->owner, path)
                        : filterdb_open_memory(db->allocator, &db->owner, data, static_cast<size_t>(length));
    if (source == nullptr)
        return Fail(build->report, CFDOC_CANNOT_OPEN, CFDOC_MODULE_NONE, 0, path);
    const int code = MergeOpened(build, source, path);
    filterdb_close(source);
    return code;
}

// ---- the source loop ----

template <typename Source>
int ReadSources(Build* build, const Source* sources, size_t count) {
    const int keep = (build->flags & CFDOC_BUILD_KEEP_UTF8) != 0 ? 1 : 0;
    for (size_t i = 0; i < count; ++i) {
        if (build->report != nullptr)
            build->report->source_index = i;
        const Source& s = sources[i];
        int code;
        if (s.type == CFDOC_SOURCE_DATABASE) {
            if constexpr (std::is_same_v<Source, CFDocFileSource>) {
                code = MergeDatabase(build, s.path, nullptr, 0);
            } else {
                code = MergeDatabase(build, nullptr, s.data, s.length);
            }
        } else if (s.type == CFDOC_SOURCE_DOCUMENT) {
            CFDocTarget target = CFDocTargetOf(build->db, build->threshold);
            if constexpr (std::is_same_v<Source, CFDocFileSource>) {
                code = CFDocReadFileInto(&target, s.path, build->report, keep);
            } else {
                code = CFDocReadBufferInto(&target, &s, build->report, keep);
            }
        } else {
            code = Fail(build->report, CFDOC_INVALID_ARGUMENT, CFDOC_MODULE_NONE, 0, nullptr);
        }
        if (code != CFDOC_OK)
            return code;
    }
    return CFDOC_OK;
}

int Finish(Build* build, const char* path) {
    PropagateHiddenFlag(build->db->allocator, cf_catalogue_first(build->db->catalogue));
    const int mode = (build->flags & CFDOC_BUILD_WORK_MODE_1) != 0 ? 0 : 1;
    if (filterdb_save(build->db, mode) != 0)
        return Fail(build->report, CFDOC_CANNOT_SAVE, CFDOC_MODULE_NONE, 0, path);
    return CFDOC_OK;
}

void ClearStatus(CFDocReport* report) {
    if (report != nullptr)
        report->status = CFDocStatus{};
}

template <typename Source>
int BuildFile(const VEXAllocator* allocator, const FilterDbOwner* owner, const char* path,
              const CFDocBuildOptions* options, CFDocReport* report, const Source* sources, size_t count) {
    ClearStatus(report);
    const uint32_t flags = options != nullptr ? options->flags : 0;
    const bool add = (flags & CFDOC_BUILD_ADD_TO_EXISTING) != 0;
    if (sources == nullptr || count == 0 || path == nullptr) {
        if (!add)
            RemovePartialOutput(path, report);
        return Fail(report, CFDOC_INVALID_ARGUMENT, CFDOC_MODULE_NONE, 0, nullptr);
    }
    FilterDatabase* db = nullptr;
    fstorage* storage = nullptr;
    if (add) {
        db = filterdb_open_update(allocator, owner, path);
        if (db == nullptr)
            return Fail(report, CFDOC_CANNOT_OPEN, CFDOC_MODULE_NONE, 0, path);
    } else {
        if (const int code = RemovePartialOutput(path, report); code != CFDOC_OK)
            return code;
        FilterDatabaseConfig config;
        PrepareConfig(&config, flags);
        if constexpr (std::is_same_v<Source, CFDocFileSource>) {
            storage = fstorage_create(allocator);
            if (storage != nullptr &&
                fstorage_connect(storage, path, O_RDWR | O_CREAT | O_TRUNC, 0644, 2, nullptr) == 0) {
                db = filterdb_create(allocator, owner, &config, storage);
            }
        } else {
            db = filterdb_create_file(allocator, owner, &config, path);
        }
        if (db == nullptr) {
            const int saved = errno;
            if (storage != nullptr)
                fstorage_destroy(storage);
            RemovePartialOutput(path, nullptr);
            return Fail(report, CFDOC_CANNOT_CREATE, CFDOC_MODULE_SYSTEM, saved, path);
        }
    }
    Build build = Start(db, options, report);
    int code = ReadSources(&build, sources, count);
    if (code == CFDOC_OK)
        code = Finish(&build, path);
    filterdb_close(db);
    if (storage != nullptr) {
        fstorage_close(storage);
        fstorage_destroy(storage);
    }
    // An existing database opened for adding stays as it is on disk.
    if (code != CFDOC_OK && !add)
        RemovePartialOutput(path, nullptr);
    return code;
}

}  // namespace

int BuildDatabaseFromFiles(const VEXAllocator* allocator, const FilterDbOwner* owner, const char* path,
                           const CFDocBuildOptions* options, CFDocReport* report, void*,
                           const CFDocFileSource* sources, size_t count) {
    return BuildFile(allocator, owner, path, options, report, sources, count);
}

int BuildDatabaseFromBuffers(const VEXAllocator* allocator, const FilterDbOwner* owner, const char* path,
                             const CFDocBuildOptions* options, CFDocReport* report, void*,
                             const CFDocBufferSource* sources, size_t count) {
    return BuildFile(allocator, owner, path, options, report, sources, count);
}

int BuildDatabaseInStorage(const VEXAllocator* allocator, const FilterDbOwner* owner, fstorage* storage,
                           const CFDocBuildOptions* options, CFDocReport* report,
                           const CFDocBufferSource* sources, size_t count) {
    ClearStatus(report);
    if (storage == nullptr || (sources == nullptr && count != 0)) {
        return Fail(report, CFDOC_INVALID_ARGUMENT, CFDOC_MODULE_NONE, 0, nullptr);
    }
    FilterDatabaseConfig config;
    PrepareConfig(&config, options != nullptr ? options->flags : 0);
    FilterDatabase* db = filterdb_create(allocator, owner, &config, storage);
    if (db == nullptr)
        return Fail(report, CFDOC_CANNOT_CREATE, CFDOC_MODULE_NONE, 0, nullptr);
    Build build = Start(db, options, report);
    int code = ReadSources(&build, sources, count);
    if (code == CFDOC_OK)
        code = Finish(&build, nullptr);
    filterdb_close(db);
    return code;
}

int CFDocReadFile(FilterDatabase* database, const char* path, CFDocReport* report, int keep_text) {
    if (database == nullptr)
        return CFDOC_INVALID_ARGUMENT;
    CFDocTarget target = CFDocTargetOf(database, kDefaultThreshold);
    return CFDocReadFileInto(&target, path, report, keep_text);
}

int CFDocReadBuffer(FilterDatabase* database, const CFDocBufferSource* document, CFDocReport* report,
                    int keep_text) {
    if (database == nullptr)
        return CFDOC_INVALID_ARGUMENT;
    CFDocTarget target = CFDocTargetOf(database, kDefaultThreshold);
    return CFDocReadBufferInto(&target, document, report, keep_text);
}
