/*
 * Creates, opens, saves and closes a filter database, whose parts share one storage container. The
 * openings that make their own storage run through OpenOwned and OpenParts, steered by an Opening
 * recipe, while filterdb_open_ro_check_fs repeats the steps over a storage its caller keeps. The
 * configuration section is read first, then the processor, which the signature database and the
 * terms base are given, then the remaining parts. A failed step closes the half-built handle, so
 * callers get a complete database or null. The flag kFilterDbOwnsStorage on the handle decides
 * whether filterdb_close also writes out and destroys the storage.
 */
#include "FilterDatabase.h"

#include <fcntl.h>

#include "DIdavo/vex_log.h"
#include "LingProcPort.h"
#include "fstorage.h"
#include "terms/TermsBase.h"

namespace {

// Any still means 1 or 2, because filterdb_config_load refuses every other stored work mode.
constexpr int kWorkModeAny = 0;
constexpr int kWorkModeTwo = 2;

// With kOptional an unusable sample section leaves the handle's samples null and the opening
// succeeds; with kRequired the same case fails it.
enum class Samples { kRequired, kOptional };

// The recipe for one way of opening: which processor maker to call, the mode passed to each part,
// and what counts as failure. OpenParts reads it and never changes it.
struct Opening {
    int workMode;  // kWorkModeAny or kWorkModeTwo
    CFLingProc* (*processor)(const VEXAllocator*, const LingEnvironment*, fstorage*);
    int sigdbMode;
    int catalogueMode;
    int termsMode;
    Samples samples;
    bool logged;  // the messages of filterdb_open_ro_check
};

// The zeroed allocation matters: filterdb_close may be called on a handle at any stage of building
// and tells the missing parts by their null pointers. The owner is copied into the handle, and the
// processor is later given the address of that copy, not of the caller's record.
FilterDatabase* NewHandle(const VEXAllocator* allocator, const FilterDbOwner* owner) {
    auto* db = static_cast<FilterDatabase*>(VEXCalloc(allocator, sizeof(FilterDatabase)));
    if (db == nullptr) return nullptr;
    db->allocator = allocator;
    db->owner = owner != nullptr ? *owner : filterdb_owner(nullptr);
    return db;
}

// The parts of an opening after its storage; false with the handle still to be closed.
bool OpenParts(FilterDatabase* db, const Opening& how) {
    // Gives false in every case and logs only for a recipe that asks for it, so the shared and
    // memory openings add no message here. The handle is left as it is for the caller to close.
    auto fail = [&](const char* message) {
        if (how.logged && message != nullptr) vex_log_error("%hs", message);
        return false;
    };
    fstorage_section* section = fstorage_find_section(db->storage, kSectionFilterConfig);
    if (section == nullptr) return fail("fstorage_find_section failed");
    FilterDbStoredConfig stored;
    if (filterdb_config_load(section, &stored) != 0) return fail("filterdb_config_load failed");
    // A base saved in mode 0 carries work mode 1 and stops here for a recipe with kWorkModeTwo; a
    // kWorkModeAny recipe lets both through.
    if (how.workMode == kWorkModeTwo && !stored.work_mode_2) return fail("invalid base mode");
    // The ownership bit is run-time state. Were it taken from the stored flags, filterdb_close
    // could destroy a storage that belongs to someone else.
    db->flags = stored.flags & ~kFilterDbOwnsStorage;
    db->rate = stored.rate;
    db->max_text_length = stored.max_text_length;

    // The processor comes before the signature database and the terms base because both are opened
    // with it.
    db->lingproc = how.processor(db->allocator, &db->owner.processor, db->storage);
    if (db->lingproc == nullptr) return fail("lp_open_ro failed");
    db->sigdb = sigdb_open(db->allocator, db->owner.context, db->storage, how.sigdbMode, db->lingproc);
    if (db->sigdb == nullptr) return fail("sigdb_open failed");
    db->catalogue = cf_catalogue_open(db->allocator, db->storage, how.catalogueMode);
    if (db->catalogue == nullptr) return fail("cf_catalogue_open failed");
    if (zel_terms_base_open_fs(db->allocator, &db->terms, db->lingproc, db->storage, how.termsMode) != 0)
        return fail("zel_terms_base_open_fs failed");
    // A null here covers a section that is absent as well as one that is damaged, and only the
    // recipe decides whether that matters. A kRequired failure returns without a message.
    db->samples = samples_db_open_fs(db->allocator, db->storage);
    return db->samples != nullptr || how.samples == Samples::kOptional;
}

// An opening over a storage it made: the storage is released whether the opening succeeds
// (through the handle) or fails.
FilterDatabase* OpenOwned(FilterDatabase* db, fstorage* storage, const Opening& how) {
    db->storage = storage;
    // The ownership flag is not set yet at this point, so on failure the storage is still this
    // function's to destroy.
    if (!OpenParts(db, how)) {
        // The parts are closed before the storage goes, since the texts of an opened sample table
        // point into its section data. The handle's pointer is cleared first so that the close
        // works without the storage.
        db->storage = nullptr;
        filterdb_close(db);
        fstorage_destroy(storage);
        return nullptr;
    }
    // Set only after OpenParts, which overwrites the flags with the stored ones. From here on
    // filterdb_close releases the storage.
    db->flags |= kFilterDbOwnsStorage;
    return db;
}

// These recipes differ in three ways: kMemory insists on the sample texts, kCheck demands work
// mode 2 and logs its failures, and kCheck uses its own processor maker and terms mode.
const Opening kShared{kWorkModeAny, lp_open_shared, 1, 1, 1, Samples::kOptional, false};
const Opening kMemory{kWorkModeAny, lp_open_shared, 1, 1, 1, Samples::kRequired, false};
const Opening kCheck{kWorkModeTwo, lp_open_ro, 1, 1, 2, Samples::kOptional, true};
// The terms base has no mode 4, so this opening always ends at the terms base.
const Opening kUpdate{kWorkModeTwo, lp_open_rw, 2, 2, 4, Samples::kRequired, false};

// A handle over a storage that `connect` attaches; null when either cannot be had.
template <class Connect>
FilterDatabase* OpenConnected(const VEXAllocator* allocator, const FilterDbOwner* owner, const Opening& how,
                              Connect&& connect) {
    // The storage is not put into the handle until it is connected, so a failure before that
    // destroys the two separately.
    FilterDatabase* db = NewHandle(allocator, owner);
    if (db == nullptr) return nullptr;
    fstorage* storage = fstorage_create(allocator);
    if (storage == nullptr || !connect(storage)) {
        fstorage_destroy(storage);
        filterdb_close(db);
        return nullptr;
    }
    return OpenOwned(db, storage, how);
}

}  // namespace

FilterDbOwner filterdb_owner(const dynamic_context_t* context) {
    return FilterDbOwner{context, lingproc_environment(context)};
}

void filterdb_config_default(FilterDatabaseConfig* config) {
    if (config == nullptr) return;
    // Both values survive a save and a load unchanged: 10.0 is the highest rate the stored form
    // can hold, and 32768 fits its 32-bit field.
    config->max_text_length = 32768;
    config->rate = 10.0;
    lp_init_default_config(&config->lingproc);
    sigdb_config_default(&config->sigdb);
    InitCatalogueDefaults(&config->catalogue);
}

int filterdb_is_database(fstorage* storage) {
    // Tests only that the configuration section exists. Its contents are not read, so a storage
    // that passes may still fail to open.
    return storage != nullptr && fstorage_find_section(storage, kSectionFilterConfig) != nullptr ? 1 : 0;
}

// Builds an empty database in memory over the caller's storage; nothing is written until
// filterdb_save. The ownership flag stays clear, so on failure, and later on close, the storage
// remains the caller's.
FilterDatabase* filterdb_create(const VEXAllocator* allocator, const FilterDbOwner* owner,
                                const FilterDatabaseConfig* config, fstorage* storage) {
    if (config == nullptr) return nullptr;
    FilterDatabase* db = NewHandle(allocator, owner);
    if (db == nullptr) return nullptr;
    db->max_text_length = config->max_text_length;
    db->rate = config->rate;
    db->storage = storage;
    // Each step runs only if all before it succeeded, so the first failure skips the rest and one
    // cleanup serves them all.
    bool ok = storage != nullptr;
    ok = ok && (db->lingproc = lp_create(allocator, &db->owner.processor, &config->lingproc)) != nullptr;
    ok = ok && (db->sigdb = sigdb_create(allocator, db->owner.context, &config->sigdb, db->lingproc)) != nullptr;
    ok = ok && (db->catalogue = cf_catalogue_create(allocator, &config->catalogue)) != nullptr;
    ok = ok && zel_terms_base_create(allocator, &db->terms, db->lingproc) == 0;
    ok = ok && (db->samples = samples_db_create(allocator)) != nullptr;
    if (!ok) {
        filterdb_close(db);
        return nullptr;
    }
    lp_set_languages_used(db->lingproc, 0);
    return db;
}

FilterDatabase* filterdb_create_file(const VEXAllocator* allocator, const FilterDbOwner* owner,
                                     const FilterDatabaseConfig* config, const char* path) {
    if (path == nullptr) return nullptr;
    fstorage* storage = fstorage_create(allocator);
    if (storage == nullptr) return nullptr;
    FilterDatabase* db = nullptr;
    // O_TRUNC asks for an existing file to be emptied at once, so its old contents do not come
    // back if building the parts fails afterwards.
    if (fstorage_connect(storage, path, O_RDWR | O_CREAT | O_TRUNC, 0644, FSTORAGE_MODE_WRITE, nullptr) == 0)
        db = filterdb_create(allocator, owner, config, storage);
    if (db == nullptr) {
        fstorage_destroy(storage);
        return nullptr;
    }
    // filterdb_create left the storage to its caller, which is this function; the flag passes it
    // on to the handle, whose close will write and destroy it.
    db->flags |= kFilterDbOwnsStorage;
    return db;
}

FilterDatabase* filterdb_open_update(const VEXAllocator* allocator, const FilterDbOwner* owner, const char* path) {
    return OpenConnected(allocator, owner, kUpdate, [path](fstorage* storage) {
        // The null path is tested inside the callback so that it takes the same cleanup route as a
        // failed connection.
        return path != nullptr && fstorage_connect(storage, path, O_RDWR, 0644, FSTORAGE_MODE_WRITE, nullptr) == 0;
    });
}

FilterDatabase* filterdb_open_shared(const VEXAllocator* allocator, const FilterDbOwner* owner, const char* path) {
    return OpenConnected(allocator, owner, kShared, [path](fstorage* storage) {
        return path != nullptr && fstorage_connect_shared(storage, path, nullptr) == 0;
    });
}

FilterDatabase* filterdb_open_memory(const VEXAllocator* allocator, const FilterDbOwner* owner, const void* data,
                                     size_t length) {
    return OpenConnected(allocator, owner, kMemory, [data, length](fstorage* storage) {
        return data != nullptr && fstorage_connect_memory_shared(storage, data, length, nullptr) == 0;
    });
}

// Spells out the steps of OpenConnected instead of calling it, so that each one logs its own
// message; OpenParts then logs the later steps because kCheck asks for it.
FilterDatabase* filterdb_open_ro_check(const VEXAllocator* allocator, const FilterDbOwner* owner, const char* path) {
    FilterDatabase* db = NewHandle(allocator, owner);
    if (db == nullptr) {
        vex_log_error("result malloc failed");
        return nullptr;
    }
    fstorage* storage = fstorage_create(allocator);
    if (storage == nullptr) {
        vex_log_error("fstorage_create failed");
        filterdb_close(db);
        return nullptr;
    }
    if (path == nullptr || fstorage_connect_shared(storage, path, nullptr) != 0) {
        vex_log_error("fstorage_connect_shared failed");
        fstorage_destroy(storage);
        filterdb_close(db);
        return nullptr;
    }
    return OpenOwned(db, storage, kCheck);
}

// Opens over the caller's storage and never takes it over: the ownership flag is masked out and
// not set again, so the storage must outlive the handle. Missing sample texts are accepted and
// leave samples null.
FilterDatabase* filterdb_open_ro_check_fs(const VEXAllocator* allocator, const FilterDbOwner* owner,
                                          fstorage* storage) {
    static const char kName[] = "filterdb_open_ro_check_fs";
    FilterDatabase* db = NewHandle(allocator, owner);
    if (db == nullptr) {
        vex_log_error("No memory to create filterdb object");
        return nullptr;
    }
    // With a null step nothing is logged, for cases where the message has already been written or,
    // as with a wrong work mode, none is given.
    auto fail = [&](const char* step) -> FilterDatabase* {
        if (step != nullptr) vex_log_error("%hs: %hs failed", kName, step);
        db->storage = nullptr;  // the caller's
        filterdb_close(db);
        return nullptr;
    };
    if (storage == nullptr) {
        vex_log_error("%hs error: invalid argument", kName);
        return fail(nullptr);
    }
    db->storage = storage;
    fstorage_section* section = fstorage_find_section(storage, kSectionFilterConfig);
    if (section == nullptr) {
        vex_log_error("%hs error: fstorage_find_section error. Section id=%X error code=%d(%hs).", kName,
                      kSectionFilterConfig, fstorage_get_last_error(storage), fstorage_strerror(storage));
        return fail(nullptr);
    }
    FilterDbStoredConfig stored;
    if (filterdb_config_load(section, &stored) != 0 || !stored.work_mode_2) return fail(nullptr);
    db->flags = stored.flags & ~kFilterDbOwnsStorage;
    db->rate = stored.rate;
    db->max_text_length = stored.max_text_length;
    db->lingproc = lp_open_ro(allocator, &db->owner.processor, storage);
    if (db->lingproc == nullptr) return fail("lp_open_ro");
    db->sigdb = sigdb_open(allocator, db->owner.context, storage, 1, db->lingproc);
    if (db->sigdb == nullptr) return fail("sigdb_open");
    db->catalogue = cf_catalogue_open(allocator, storage, 1);
    if (db->catalogue == nullptr) return fail("cf_catalogue_open");
    if (zel_terms_base_open_fs(allocator, &db->terms, db->lingproc, storage, 2) != 0)
        return fail("zel_terms_base_open_fs");
    db->samples = samples_db_open_fs(allocator, storage);
    return db;
}

// Puts every part into sections of the storage, then writes them out with a single append. The
// first failure returns -1 and skips the append, but sections already replaced in the storage are
// not rolled back.
int filterdb_save(FilterDatabase* db, int mode) {
    auto fail = [](const char* message) {
        vex_log_error("%hs", message);
        return -1;
    };
    if (db == nullptr || db->storage == nullptr) return -1;
    fstorage_section* section = fstorage_section_create(db->storage, kSectionFilterConfig);
    if (section == nullptr) return fail("fstorage_section_create failed");
    if (fstorage_section_realloc(section, kFilterConfigSize) != 0 || fstorage_section_get_data(section) == nullptr)
        return fail("filterdb_config_save failed");
    filterdb_config_encode(static_cast<uint8_t*>(fstorage_section_get_data(section)), mode, db->flags, db->rate,
                           db->max_text_length);
    // Only mode 0 is compact. A mode other than 0 or 1 saves full parts but stores work mode 0,
    // which filterdb_config_load refuses.
    const int compact = mode == 0 ? 1 : 0;
    if (cf_catalogue_save(db->catalogue, db->storage) != 0) return fail("cf_catalogue_save failed");
    const TermsBaseSaveOptions options{static_cast<uint32_t>(compact), 0, 0, 0, 512000};
    if (zel_terms_base_save_fs(db->terms, &options, db->storage) != 0) return fail("zel_terms_base_save_fs failed");
    if (sigdb_save(db->sigdb, db->storage, compact) != 0) return fail("sigdb_save failed");
    if (lp_save(db->lingproc, db->storage, compact) != 0) return fail("lp_save failed");
    // The sample texts are saved only when the database carries the flag for them; without it the
    // table is left out and the save still succeeds.
    if ((db->flags & FILTERDB_SAMPLE_TEXTS) != 0 && samples_db_save_fs(db->samples, db->storage) != 0)
        return fail("samples_db_save_fs failed");
    if (fstorage_append(db->storage) != 0) return fail("Error while appending fstorage");
    return 0;
}

// Goes on after a part fails to close, so that one bad part does not leak the others, and reports
// the failure at the end. The handle is freed even when the result is -1 and must not be used
// again.
int filterdb_close(FilterDatabase* db) {
    if (db == nullptr) return 0;
    bool failed = false;
    if (db->sample_index != nullptr) sigdb_sample_list_free(db->sample_index);
    if (db->terms != nullptr && zel_terms_base_close(&db->terms) < 0) failed = true;
    lp_close(db->lingproc);
    if (db->catalogue != nullptr && cf_catalogue_free(db->catalogue) != 0) failed = true;
    if (db->sigdb != nullptr && sigdb_free(db->sigdb) != 0) failed = true;
    if (db->samples != nullptr && samples_db_close(db->samples) != 0) failed = true;
    // The storage goes last because opened sample texts still point into it while the parts are
    // being closed. A caller's storage is neither appended nor destroyed.
    if ((db->flags & kFilterDbOwnsStorage) != 0 && db->storage != nullptr) {
        // A storage opened for reading has nothing to write, and always refuses.
        if (fstorage_get_mode(db->storage) == FSTORAGE_MODE_WRITE && fstorage_append(db->storage) != 0) {
            vex_log_error("fstorage_close failed");
            failed = true;
        }
        if (fstorage_destroy(db->storage) != 0) {
            vex_log_error("fstorage_destroy failed");
            failed = true;
        }
    }
    VEXFree(db->allocator, db);
    return failed ? -1 : 0;
}
