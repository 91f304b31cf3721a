#pragma once

// A filter database: one section container holding the linguistic processor's data, the
// signature database, the category catalogue, the terms base and the sample texts, with the
// handle that creates, opens, saves and closes it.

#include <stddef.h>
#include <stdint.h>

#include "CFLingProc.h"
#include "CategoryCatalogue.h"
#include "FilterDbConfig.h"
#include "SamplesDatabase.h"
#include "sigdb.h"

struct fstorage;
struct dynamic_context_t;
struct TermsBase;

enum : uint32_t {
    FILTERDB_COMPARE_SAMPLES = 0x4,
    FILTERDB_EXPORT_DENIED = 0x10000,
    FILTERDB_DUPLICATE_THRESHOLD = 0x20000,
    FILTERDB_SAMPLE_TEXTS = 0x40000,
};

// What a database hands its parts: the library context and the maker of its processor.
struct FilterDbOwner {
    const dynamic_context_t* context;
    LingEnvironment processor;
};

// The real linguistic processor over the library context (null: no code-page interface).
FilterDbOwner filterdb_owner(const dynamic_context_t* context);

struct FilterDatabaseConfig {
    uint64_t max_text_length;
    double rate;
    CFLingProcConfig lingproc;
    SigDbConfig sigdb;
    CatalogueDescription catalogue;
};

struct FilterDatabase {
    fstorage* storage;  // owned only with kFilterDbOwnsStorage
    CFLingProc* lingproc;
    SignatureDatabase* sigdb;
    SampleLemmaList* sample_index;  // made by the document export, null otherwise
    CategoryCatalogue* catalogue;
    TermsBase* terms;
    SamplesDatabase* samples;  // may be null for some openings
    uint32_t flags;
    double rate;
    uint64_t max_text_length;
    const VEXAllocator* allocator;
    FilterDbOwner owner;
};

// A null owner everywhere below stands for filterdb_owner(nullptr).
void filterdb_config_default(FilterDatabaseConfig* config);
int filterdb_is_database(fstorage* storage);
FilterDatabase* filterdb_create(const VEXAllocator* allocator, const FilterDbOwner* owner,
                                const FilterDatabaseConfig* config, fstorage* storage);
FilterDatabase* filterdb_create_file(const VEXAllocator* allocator, const FilterDbOwner* owner,
                                     const FilterDatabaseConfig* config, const char* path);
// Never succeeds: the terms base cannot be opened for update.
FilterDatabase* filterdb_open_update(const VEXAllocator* allocator, const FilterDbOwner* owner, const char* path);
FilterDatabase* filterdb_open_shared(const VEXAllocator* allocator, const FilterDbOwner* owner, const char* path);
FilterDatabase* filterdb_open_memory(const VEXAllocator* allocator, const FilterDbOwner* owner, const void* data,
                                     size_t length);
FilterDatabase* filterdb_open_ro_check(const VEXAllocator* allocator, const FilterDbOwner* owner, const char* path);
FilterDatabase* filterdb_open_ro_check_fs(const VEXAllocator* allocator, const FilterDbOwner* owner,
                                          fstorage* storage);
// Mode 0 writes work mode 1 (compact), mode 1 work mode 2; 0 or -1.
int filterdb_save(FilterDatabase* database, int mode);
// 0, or -1 when a part failed to close; null gives 0.
int filterdb_close(FilterDatabase* database);
