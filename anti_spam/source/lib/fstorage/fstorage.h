#pragma once

// The section container every engine data file is stored in: numbered sections of bytes in one
// file, found by id, loaded or mapped, changed and saved. C-style: opaque handles, functions
// returning 0 or a negative code, and the last failure kept in each handle.
//
// Trust: a container may be truncated or corrupted. Every offset and length read from it is
// checked against the size of the file at connect, before it sizes anything or yields an address.
//
// Threads: one writer builds and saves a storage, or one root opened for reading gives one clone
// to each reader thread. Cloning, releasing and loading are safe across threads; all else must be
// serialised by the caller.

#include <stddef.h>
#include <stdint.h>

#include "DIdavo/VEXAllocator.h"

class IFile;

typedef struct fstorage fstorage;
typedef struct fstorage_section fstorage_section;

enum {
    FSTORAGE_OK = 0,
    FSTORAGE_ERROR_INVALID_PARAMS = -1,
    FSTORAGE_ERROR_INVALID_MODE = -2,
    FSTORAGE_ERROR_NOSECTION = -3,
    FSTORAGE_ERROR_NOMEMORY = -4,
    FSTORAGE_ERROR_INVALID_FILE = -5,
    FSTORAGE_ERROR_INVALID_VERS = -6,
    FSTORAGE_ERROR_OPEN = -7,
    FSTORAGE_ERROR_READ = -8,
    FSTORAGE_ERROR_WRITE = -9,
    FSTORAGE_ERROR_INVALID_VERSION = -10,
    FSTORAGE_ERROR_MUTEX_WAITING = -11,
};

// Connect modes.
enum {
    FSTORAGE_MODE_NONE = 0,
    FSTORAGE_MODE_READ = 1,
    FSTORAGE_MODE_WRITE = 2,
};

// Handed to the reader and the writer of fstorage_section_stream. The reader's record has only
// `read` (0 at the end of the section, -1 for a position outside it); the writer's only `write`
// (the size, or -1) and `flush`.
typedef struct fstorage_stream {
    fstorage_section* section;
    int64_t (*read)(struct fstorage_stream* stream, void* buffer, size_t size);
    int64_t (*write)(struct fstorage_stream* stream, const void* bytes, size_t size);
    int (*flush)(struct fstorage_stream* stream);
} fstorage_stream;

// The caller's side of a stream; any of the three functions may be null.
typedef struct fstorage_stream_ops {
    void* user;
    int (*reader)(struct fstorage_stream_ops* ops, fstorage_stream* stream);
    int (*writer)(struct fstorage_stream_ops* ops, fstorage_stream* stream);
    void (*finisher)(struct fstorage_stream_ops* ops);
} fstorage_stream_ops;

// Handles.
fstorage* fstorage_create(const VEXAllocator* alloc);
int fstorage_destroy(fstorage* fs);
fstorage* fstorage_clone(fstorage* fs);

// Connecting. An expected project id of null or 0 accepts any file.
int fstorage_connect_mmfile(fstorage* fs, int mode, IFile* file, IFile* save_file, const uint32_t* project_id);
int fstorage_connect(fstorage* fs, const char* path, int open_flags, int permissions, int mode,
                     const uint32_t* project_id);
int fstorage_connect_shared(fstorage* fs, const char* path, const uint32_t* project_id);
// The bytes must outlive the storage.
int fstorage_connect_memory(fstorage* fs, void* data, size_t size, int open_flags, int permissions, int mode,
                            const uint32_t* project_id);
int fstorage_connect_memory_shared(fstorage* fs, const void* data, size_t size, const uint32_t* project_id);

// Queries.
int fstorage_get_last_error(const fstorage* fs);
const char* fstorage_strerror(const fstorage* fs);
int fstorage_get_mode(const fstorage* fs);
int fstorage_get_flag(const fstorage* fs);
const char* fstorage_get_path(const fstorage* fs);

// Sections. Records belong to the handle they were found in; a clone has its own.
fstorage_section* fstorage_find_section(fstorage* fs, uint32_t id);
fstorage_section* fstorage_section_create(fstorage* fs, uint32_t id);
fstorage_section* fstorage_get_section(fstorage* fs, uint32_t id);
fstorage_section* fstorage_get_section_sized(fstorage* fs, uint32_t id, size_t size);
int fstorage_remove_section(fstorage* fs, uint32_t id);
fstorage_section* fstorage_first_section(fstorage* fs);
uint32_t fstorage_section_get_id(const fstorage_section* section);
uint64_t fstorage_section_get_size(const fstorage_section* section);
fstorage* fstorage_section_get_storage(const fstorage_section* section);
uint64_t fstorage_section_get_offset(const fstorage_section* section);

// Loading.
int fstorage_load_section(fstorage* fs, uint32_t id);
int fstorage_section_load(fstorage_section* section);
int fstorage_load_sections(fstorage* fs);
void* fstorage_section_get_data(fstorage_section* section);

// Changing data; the root must be writable.
int fstorage_section_realloc(fstorage_section* section, size_t size);
int fstorage_section_set_data(fstorage_section* section, const void* bytes, size_t size);
int fstorage_append_data(fstorage_section* section, const void* bytes, size_t size);
// The bytes are used in place and must stay alive and unchanged until the storage is saved or closed.
int fstorage_section_set_data_ref(fstorage_section* section, void* bytes, size_t size);
void* fstorage_section_get_range(fstorage_section* section, size_t offset, size_t size);

int fstorage_section_stream(fstorage_section* section, fstorage_stream_ops* ops);

// Saving.
int fstorage_append(fstorage* fs);
int fstorage_close(fstorage* fs);
