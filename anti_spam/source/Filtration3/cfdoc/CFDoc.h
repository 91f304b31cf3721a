#pragma once

// Filtration documents (CFDoc): reading them into a filter database being built, building
// databases from lists of documents and compiled databases, and exporting a database back as a
// document. Every entry point reports through the caller's CFDocReport and returns its status.

#include <stddef.h>
#include <stdint.h>

#include "CFDocStatus.h"
#include "DIdavo/VEXAllocator.h"

struct FilterDatabase;
struct FilterDbOwner;
struct fstorage;

// The one namespace every element of a document lives in; the reader requires it and the
// writer declares it.
extern const char kCFDocNamespace[];

enum : int32_t {
    CFDOC_OK = 0,
    CFDOC_NOT_IMPLEMENTED = 1,
    CFDOC_INVALID_ARGUMENT = 2,
    CFDOC_CANNOT_CREATE = 3,
    CFDOC_CANNOT_OPEN = 4,
    CFDOC_CANNOT_READ = 5,
    CFDOC_CANNOT_SAVE = 6,
    CFDOC_NO_MEMORY = 7,
    CFDOC_PROCESSING_FAILED = 8,
    CFDOC_INVALID_DATA = 9,
    CFDOC_EXPORT_DENIED = 10,
    CFDOC_INTERNAL_ERROR = 100,
};

// Build option flags.
enum : uint32_t {
    CFDOC_BUILD_WORK_MODE_1 = 0x01,
    CFDOC_BUILD_DENY_EXPORT = 0x02,
    CFDOC_BUILD_THRESHOLD = 0x04,
    CFDOC_BUILD_ADD_TO_EXISTING = 0x08,  // file builds only
    CFDOC_BUILD_KEEP_UTF8 = 0x10,
    CFDOC_BUILD_STORE_TEXTS = 0x20,
    CFDOC_BUILD_CJK = 0x40,
};

struct CFDocBuildOptions {
    uint32_t flags;
    double threshold;  // duplicate-sample threshold, with CFDOC_BUILD_THRESHOLD
};

enum : int32_t {
    CFDOC_SOURCE_DOCUMENT = 0,
    CFDOC_SOURCE_DATABASE = 1,  // a compiled filter database, merged
};

struct CFDocFileSource {
    const char* path;
    int32_t type;
};

// A document or database held in memory. Documents held in memory may not name files.
struct CFDocBufferSource {
    const void* data;
    uint64_t length;
    int32_t type;
    const char* name;  // used in messages
};

// Builds; options may be null (flags 0). The owner gives the library context and the maker of
// the processor (null: the real processor without a code-page interface). The reserved
// argument is not read.
int BuildDatabaseFromFiles(const VEXAllocator* allocator, const FilterDbOwner* owner, const char* path,
                           const CFDocBuildOptions* options, CFDocReport* report, void* reserved,
                           const CFDocFileSource* sources, size_t count);
int BuildDatabaseFromBuffers(const VEXAllocator* allocator, const FilterDbOwner* owner, const char* path,
                             const CFDocBuildOptions* options, CFDocReport* report, void* reserved,
                             const CFDocBufferSource* sources, size_t count);
// Into the caller's open, writable storage; nothing is removed on failure.
int BuildDatabaseInStorage(const VEXAllocator* allocator, const FilterDbOwner* owner, fstorage* storage,
                           const CFDocBuildOptions* options, CFDocReport* report,
                           const CFDocBufferSource* sources, size_t count);

// One document into a database being built; keep_text keeps texts in UTF-8. 0, or the status
// that ended the read.
int CFDocReadFile(FilterDatabase* database, const char* path, CFDocReport* report, int keep_text);
int CFDocReadBuffer(FilterDatabase* database, const CFDocBufferSource* document, CFDocReport* report,
                    int keep_text);

// Writes the database at database_path as a document at output_path; only_given writes only
// the attributes a source gave.
int CFDocExport(const VEXAllocator* allocator, const FilterDbOwner* owner, const char* database_path,
                int only_given, const char* output_path);
