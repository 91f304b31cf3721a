/*
 * Keeps numbered byte sections in one container: a 32-byte header starting with FSH1, sections
 * padded to 32 bytes, then a table with their offsets, with numbers stored big-endian. A root
 * handle holds the file, the mode and a mutex; clones have their own records but reach file and
 * lock through the root. A handle is created, connected to a file or memory, then its sections are
 * loaded on demand and, in write mode, changed. Saving first writes and then adopts: WriteStorage
 * notes new positions beside the old ones and Adopt makes them valid. fstorage_close saves,
 * fstorage_destroy frees without saving.
 */
#include "fstorage.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "DIdavo/BufferedFile.h"
#include "DIdavo/MemBuffer.h"
#include "DIdavo/MemMapFile.h"
#include "DIdavo/Mutex.h"
#include "DIdavo/SimpleFile.h"
#include "DIdavo/vex_log.h"
#include "DIdavo/VexMemory.h"

namespace {

using Mutex = vex_mutex_t*;

constexpr const char kSourcePath[] = "anti_spam/source/lib/fstorage/fstorage";
constexpr uint32_t kMutexWaitMs = 5000;
constexpr uint32_t kCloseWaitMs = 1000;
constexpr size_t kFileBufferSize = 131072;

constexpr uint32_t kHeaderSize = 32;
// Size of the header written before a section's bytes; the first 12 bytes hold header length, data
// length and id, the rest stays zero.
constexpr uint32_t kSectionHeaderSize = 32;
constexpr uint32_t kEntrySize = 8;
constexpr uint32_t kHeaderLength = 28;  // what follows the magic
constexpr uint16_t kVersion = 1;

// The record's buffer was allocated for it and is freed with it. Without this flag, data points to
// bytes someone else keeps: a mapping, the root's buffer or a caller's memory.
constexpr uint32_t kOwnsData = 4;
// The last adopted save already contains the section. Setting or appending bytes clears the flag,
// which makes the next save write them.
constexpr uint32_t kCurrent = 8;
// The root's own file has no copy of the section yet, so a save must write it even when it never
// got any data.
constexpr uint32_t kNew = 16;

}  // namespace

// One section as a handle sees it. data_offset and stored_length describe the bytes in the root's
// file; data, length and capacity describe those in memory. A null data means not loaded, which is
// why an empty section read from a file still gets a one-byte buffer.
struct fstorage_section {
    uint32_t flags;
    uint32_t id;
    fstorage* storage;
    uint64_t data_offset;
    uint64_t stored_length;
    char* data;
    // Bytes in use, at most capacity for an owned buffer. Stays 0 until the section is loaded or
    // filled.
    uint64_t length;
    uint64_t capacity;
    uint64_t read_position;
    // Where the last save wrote the section; adopted once that save is safely in place.
    uint64_t written_at;
    uint64_t written_length;
    bool written;
    // Lives in the handle's record block (a clone's copies), not allocated on its own.
    bool in_block;
};

// State of a storage handle. In a clone, parent is set and file, mode, path and shared stay empty;
// those questions go through Root(). The sections, the last error and a mutex are the clone's own.
struct fstorage {
    fstorage* parent;
    // For a root, one for the handle itself plus one for each live clone; the root is freed when
    // it reaches 0.
    int32_t refs;
    Mutex mutex;
    IFile* file;
    IFile* save_file;
    uint32_t open_flags;
    uint32_t permissions;
    char* path;
    uint32_t mode;
    uint32_t project_id;
    fstorage_section** sections;
    uint64_t section_count;
    fstorage_section* record_block;
    int32_t last_error;
    const VEXAllocator* allocator;
    // Set by the connect functions that opened the file themselves; a file passed in by the caller
    // is left open and undeleted.
    bool owns_file;
    // Sections are addressed inside the mapped file or memory buffer instead of being copied.
    bool shared;
    // A save was adopted since the connect, so Save no longer truncates the target.
    bool saved;
};

namespace {

// One step is enough, because fstorage_clone makes the root the parent even when it is given
// another clone.
fstorage* Root(fstorage* fs) { return fs->parent ? fs->parent : fs; }
const fstorage* Root(const fstorage* fs) { return fs->parent ? fs->parent : fs; }

bool Borrowed(const fstorage_section* s) { return s->data && !(s->flags & kOwnsData); }

uint32_t GetBE32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint16_t GetBE16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void PutBE32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Bytes needed to reach the next multiple of 32. A section of 32 + 5 = 37 bytes gets 27, one of 64
// gets 0; without the outer remainder the latter would get 32.
uint64_t Padding(uint64_t section_bytes) { return (32 - section_bytes % 32) % 32; }

int SetError(fstorage* fs, int code) {
    if (fs) {
        fs->last_error = code;
    }
    return code;
}

// File objects live in the allocator's memory like everything else the handle owns. A
// constructor that cannot get its buffer counts as no memory too.
template <typename T, typename... Args>
T* NewObject(const VEXAllocator* alloc, Args&&... args) {
    try {
        return vex::New<T>(alloc, static_cast<Args&&>(args)...);
    } catch (...) {
        return nullptr;
    }
}

void CloseAndDelete(const VEXAllocator* alloc, IFile* file) {
    if (file) {
        if (file->IsOpen()) {
            file->Close();
        }
        vex::Delete(alloc, file);
    }
}

// A write-buffered plain file, the buffered file owning the plain one.
IFile* NewBufferedFile(const VEXAllocator* alloc) {
    SimpleFile* inner = NewObject<SimpleFile>(alloc);
    if (!inner) {
        return nullptr;
    }
    IFile* file = NewObject<BufferedFile>(alloc, alloc, kFileBufferSize, inner,
                                          [alloc](IFile* f) { vex::Delete(alloc, f); });
    if (!file) {
        // The buffered file takes over inner only if it was built, so after a failure inner is
        // still ours to delete.
        vex::Delete(alloc, inner);
    }
    return file;
}

// Frees what the record itself holds. A record inside a clone's block must not be freed singly;
// the block goes in FreeSections.
void FreeRecord(const VEXAllocator* alloc, fstorage_section* s) {
    if (s->flags & kOwnsData) {
        VEXFree(alloc, s->data);
    }
    if (!s->in_block) {
        VEXFree(alloc, s);
    }
}

void FreeSections(fstorage* fs) {
    for (uint64_t i = 0; i < fs->section_count; ++i) {
        if (fs->sections[i]) {
            FreeRecord(fs->allocator, fs->sections[i]);
        }
    }
    VEXFree(fs->allocator, fs->sections);
    // Goes after the loop, which still reads the records inside the block.
    VEXFree(fs->allocator, fs->record_block);
    fs->sections = nullptr;
    fs->record_block = nullptr;
    fs->section_count = 0;
}

// Everything a root holds apart from its mutex and allocator.
void DropContents(fstorage* fs) {
    // Used for a reconnect as well as for the final release, so the handle ends up empty but
    // usable, with its lock and allocator kept and refs back at 1. The callers see to it that no
    // clone still refers to these records.
    if (fs->owns_file && fs->file) {
        bool ok = !fs->file->IsOpen() || fs->file->Close() == 0;
        vex::Delete(fs->allocator, fs->file);
        if (!ok) {
            vex_log_false_condition(kSourcePath, 782, "ret == FSTORAGE_OK");
        }
    }
    VEXFree(fs->allocator, fs->path);
    FreeSections(fs);
    const VEXAllocator* alloc = fs->allocator;
    Mutex mutex = fs->mutex;
    *fs = fstorage{};
    fs->refs = 1;
    fs->allocator = alloc;
    fs->mutex = mutex;
}

// The caller must have unlocked the mutex. It is freed last, after being read back from the handle
// that DropContents reset.
void FreeRoot(fstorage* fs) {
    DropContents(fs);
    const VEXAllocator* alloc = fs->allocator;
    Mutex mutex = fs->mutex;
    VEXFree(alloc, fs);
    mutex_free(mutex);
}

// Looks through the handle's own list, so a section created in the root after cloning is not found
// through the clone.
fstorage_section* FindRecord(fstorage* fs, uint32_t id) {
    for (uint64_t i = 0; i < fs->section_count; ++i) {
        if (fs->sections[i]->id == id) {
            return fs->sections[i];
        }
    }
    return nullptr;
}

// Forgets the bytes in memory but leaves data_offset and stored_length, so a later load can fetch
// the stored bytes again.
void DropData(fstorage* fs, fstorage_section* s) {
    if (s->flags & kOwnsData) {
        VEXFree(fs->allocator, s->data);
    }
    s->data = nullptr;
    s->length = 0;
    s->capacity = 0;
    s->flags &= ~kOwnsData;
}

// Resizes the owned buffer, keeping it when the allocator refuses.
bool Grow(fstorage* fs, fstorage_section* s, uint64_t capacity) {
    // Borrowed bytes are not handed to the allocator: the record then gets a fresh buffer without
    // the old content. A capacity of 0 asks for one byte, so that null can only mean failure.
    // length is left to the caller.
    void* block = VEXRealloc(fs->allocator, s->flags & kOwnsData ? s->data : nullptr, capacity ? capacity : 1);
    if (!block) {
        return false;
    }
    s->data = static_cast<char*>(block);
    s->capacity = capacity;
    s->flags |= kOwnsData;
    return true;
}

int ChangeCheck(const fstorage_section* s) {
    if (!s) {
        return FSTORAGE_ERROR_INVALID_PARAMS;
    }
    if (Root(s->storage)->mode != FSTORAGE_MODE_WRITE) {
        return FSTORAGE_ERROR_INVALID_MODE;
    }
    return FSTORAGE_OK;
}

// ---- reading a container ----

int ReadHeader(IFile* file, uint32_t* project_id, uint32_t* count, uint32_t* table_offset) {
    // Layout: magic at 0, header length at 4, project id at 8, section count at 12, table offset
    // at 16, version at 20. The first 8 bytes are checked before the other 16 are read.
    unsigned char head[24];
    if (file->Seek(0, SEEK_SET) < 0 || file->Read(head, 8) != 8) {
        vex_log_error("fstorage_read_header: FSTORAGE_ERROR_READ");
        return FSTORAGE_ERROR_READ;
    }
    if (memcmp(head, "FSH1", 4) != 0) {
        vex_log_error("fstorage_read_header: FSTORAGE_ERROR_INVALID_FILE");
        return FSTORAGE_ERROR_INVALID_FILE;
    }
    uint32_t header_length = GetBE32(head + 4);
    if (header_length < 16) {
        vex_log_flood("fstorage_read_header: invalid file, header_length = %li", static_cast<long>(header_length));
        vex_log_error("fstorage_read_header: FSTORAGE_ERROR_INVALID_FILE");
        return FSTORAGE_ERROR_INVALID_FILE;
    }
    if (file->Read(head + 8, 16) != 16) {
        vex_log_error("fstorage_read_header: FSTORAGE_ERROR_READ");
        return FSTORAGE_ERROR_READ;
    }
    if (GetBE16(head + 20) > kVersion) {
        vex_log_error("fstorage_read_header: FSTORAGE_ERROR_INVALID_VERSION");
        return FSTORAGE_ERROR_INVALID_VERSION;
    }
    *project_id = GetBE32(head + 8);
    *count = GetBE32(head + 12);
    *table_offset = GetBE32(head + 16);
    vex_log_flood("fstorage_read_header: pid = %u, sections_number=%u, sectons_offset=%u", *project_id, *count,
                  *table_offset);
    return FSTORAGE_OK;
}

int InvalidFile() {
    vex_log_error("fstorage_connect: FSTORAGE_ERROR_INVALID_FILE");
    return FSTORAGE_ERROR_INVALID_FILE;
}

// Builds the records from the table; the handle is empty and the file open. Every offset and
// length is held against the file's size before it is used.
int ReadSections(fstorage* fs, IFile* file, uint32_t* file_project_id) {
    int64_t file_size = file->Seek(0, SEEK_END);
    if (file_size < 0) {
        vex_log_error("fstorage_read_header: FSTORAGE_ERROR_READ");
        vex_log_error("fstorage_connect: sub_error_code");
        return FSTORAGE_ERROR_READ;
    }
    uint32_t count = 0;
    uint32_t table_offset = 0;
    int rc = ReadHeader(file, file_project_id, &count, &table_offset);
    if (rc != FSTORAGE_OK) {
        vex_log_error("fstorage_connect: sub_error_code");
        return rc;
    }
    if (count == 0) {
        return FSTORAGE_OK;
    }
    const uint64_t size = static_cast<uint64_t>(file_size);
    // The sum is 64-bit: even the largest count times 8 plus the largest offset cannot wrap
    // around.
    if (uint64_t{table_offset} + uint64_t{kEntrySize} * count > size) {
        return InvalidFile();
    }
    // Zeroed because the caller runs FreeSections after a failure, which takes empty slots for
    // records that were not read.
    fs->sections = vex::NewZeroedArray<fstorage_section*>(fs->allocator, count);
    unsigned char* table = vex::NewArray<unsigned char>(fs->allocator, uint64_t{kEntrySize} * count);
    if (!fs->sections || !table) {
        VEXFree(fs->allocator, table);
        vex_log_error("fstorage_connect: FSTORAGE_ERROR_NOMEMORY");
        return FSTORAGE_ERROR_NOMEMORY;
    }
    // Set before the records exist, so that FreeSections reaches those read up to an error.
    fs->section_count = count;
    const int64_t table_bytes = int64_t{kEntrySize} * count;
    if (file->Seek(table_offset, SEEK_SET) < 0 || file->Read(table, table_bytes) != table_bytes) {
        VEXFree(fs->allocator, table);
        vex_log_error("fstorage_connect: FSTORAGE_ERROR_READ");
        return FSTORAGE_ERROR_READ;
    }
    vex_log_flood("fstorage_connect: trying to load information about %u sections", count);
    rc = FSTORAGE_OK;
    for (uint32_t i = 0; i < count && rc == FSTORAGE_OK; ++i) {
        // An entry is 8 bytes, the section's offset and its size; the size is not used here, as
        // the section header tells the length.
        const uint64_t offset = GetBE32(table + uint64_t{kEntrySize} * i);
        unsigned char head[12];
        if (offset + sizeof head > size) {
            rc = InvalidFile();
            break;
        }
        if (file->Seek(static_cast<int64_t>(offset), SEEK_SET) < 0) {
            vex_log_error("fstorage_connect: FSTORAGE_ERROR_READ");
            rc = FSTORAGE_ERROR_READ;
            break;
        }
        if (file->Read(head, sizeof head) != static_cast<int64_t>(sizeof head)) {
            vex_log_error("fstorage_section_read_header: FSTORAGE_ERROR_READ");
            vex_log_error("fstorage_connect: sub_error_code");
            rc = FSTORAGE_ERROR_READ;
            break;
        }
        // The section's own header length is used, not the constant: with offset 32 and header
        // length 32 the bytes start at 64.
        const uint64_t data_offset = offset + GetBE32(head);
        const uint64_t data_length = GetBE32(head + 4);
        if (data_offset + data_length > size) {
            rc = InvalidFile();
            break;
        }
        auto* s = static_cast<fstorage_section*>(VEXCalloc(fs->allocator, sizeof(fstorage_section)));
        if (!s) {
            fs->last_error = FSTORAGE_ERROR_NOMEMORY;
            vex_log_error("fstorage_connect: fs->last_error");
            rc = FSTORAGE_ERROR_NOMEMORY;
            break;
        }
        s->id = GetBE32(head + 8);
        s->storage = fs;
        s->data_offset = data_offset;
        s->stored_length = data_length;
        fs->sections[i] = s;
    }
    VEXFree(fs->allocator, table);
    return rc;
}

// What the two memory connects have in common; the shared form keeps the inner code.
// `inner` tells a failed connect of the container from a failure to set up the buffer.
int ConnectMemory(fstorage* fs, void* data, size_t size, int open_flags, int permissions, int mode,
                  const uint32_t* project_id, bool* inner) {
    const char* name = "fstorage_connect_memory";
    *inner = false;
    MemBuffer* buffer = NewObject<MemBuffer>(fs->allocator, fs->allocator, data, static_cast<int64_t>(size));
    if (!buffer) {
        vex_log_error("%hs: FSTORAGE_ERROR_NOMEMORY", name);
        return SetError(fs, FSTORAGE_ERROR_NOMEMORY);
    }
    int rc = buffer->Open(nullptr, open_flags, permissions) == 0 ? FSTORAGE_OK : FSTORAGE_ERROR_OPEN;
    if (rc == FSTORAGE_OK) {
        rc = fstorage_connect_mmfile(fs, mode, buffer, nullptr, project_id);
        *inner = rc != FSTORAGE_OK;
    } else {
        vex_log_error("%hs: FSTORAGE_ERROR_OPEN", name);
    }
    if (rc != FSTORAGE_OK) {
        // The handle took no ownership, so the buffer is closed and deleted here.
        CloseAndDelete(fs->allocator, buffer);
        return SetError(fs, rc);
    }
    // Set after the connect, which resets these fields to 0. With owns_file set, DropContents
    // deletes the buffer later.
    fs->open_flags = static_cast<uint32_t>(open_flags);
    fs->permissions = static_cast<uint32_t>(permissions);
    fs->owns_file = true;
    return FSTORAGE_OK;
}

// ---- loading ----

#define FS_FAIL(fs, name, code, line_text)                                        \
    do {                                                                          \
        vex_log_error("%hs: error %i at line %i.", (name), (code), __LINE__);     \
        vex_log_error(line_text);                                                 \
        rc = SetError((fs), (code));                                              \
    } while (0)

// Loads one record of `fs` with the root's mutex held.
int LoadLocked(fstorage* fs, fstorage* root, fstorage_section* s) {
    int rc = FSTORAGE_OK;
    // Already loaded or set by a caller; reading again would overwrite changed bytes.
    if (s->data) {
        return FSTORAGE_OK;
    }
    if (root->shared) {
        void* address = nullptr;
        // SeekEx yields the address of the section within the mapping. kOwnsData stays clear, so
        // the address is never passed to the allocator.
        if (root->file->SeekEx(static_cast<int64_t>(s->data_offset), SEEK_SET, &address) < 0 || !address) {
            FS_FAIL(fs, "fstorage_load_section", FSTORAGE_ERROR_READ, "fstorage_load_section: FSTORAGE_ERROR_READ");
            return rc;
        }
        s->data = static_cast<char*>(address);
        s->length = s->stored_length;
        return FSTORAGE_OK;
    }
    // Without a file the call still succeeds and data stays null; fstorage_section_get_range tests
    // for that.
    if (!root->file) {
        return FSTORAGE_OK;
    }
    void* block = VEXCalloc(fs->allocator, s->stored_length ? s->stored_length : 1);
    if (!block) {
        FS_FAIL(fs, "fstorage_load_section", FSTORAGE_ERROR_NOMEMORY,
                "fstorage_load_section: FSTORAGE_ERROR_NOMEMORY");
        return rc;
    }
    s->data = static_cast<char*>(block);
    s->length = s->capacity = s->stored_length;
    s->flags |= kOwnsData;
    const int64_t want = static_cast<int64_t>(s->stored_length);
    if (root->file->Seek(static_cast<int64_t>(s->data_offset), SEEK_SET) < 0 ||
        (want > 0 && root->file->Read(s->data, want) != want)) {
        FS_FAIL(fs, "fstorage_load_section", FSTORAGE_ERROR_READ, "fstorage_load_section: FSTORAGE_ERROR_READ");
    }
    return rc;
}

// Finds the record by id in `fs` (or takes the one given) and loads it under the root's mutex.
int Load(fstorage* fs, uint32_t id, fstorage_section* record) {
    int rc = FSTORAGE_OK;
    // Clones share the root's file and its one position, so the lock must cover the seek and the
    // read together. Errors are recorded in the handle the caller used, not in the root.
    fstorage* root = Root(fs);
    if (mutex_lock(root->mutex) != 0) {
        FS_FAIL(fs, "fstorage_load_section", FSTORAGE_ERROR_WRITE, "fstorage_load_section: FSTORAGE_ERROR_WRITE");
        return rc;
    }
    if (id == 0) {
        FS_FAIL(fs, "fstorage_load_section", FSTORAGE_ERROR_INVALID_PARAMS,
                "fstorage_load_section: FSTORAGE_ERROR_INVALID_PARAMS");
    } else if (root->mode == FSTORAGE_MODE_NONE) {
        FS_FAIL(fs, "fstorage_load_section", FSTORAGE_ERROR_INVALID_MODE,
                "fstorage_load_section: FSTORAGE_ERROR_INVALID_MODE");
    } else if (!record && !(record = FindRecord(fs, id))) {
        FS_FAIL(fs, "fstorage_load_section", FSTORAGE_ERROR_NOSECTION,
                "fstorage_load_section: FSTORAGE_ERROR_NOSECTION");
    } else {
        rc = LoadLocked(fs, root, record);
    }
    mutex_unlock(root->mutex);
    return rc;
}

// ---- writing a container ----

int WriteHeader(fstorage* root, IFile* target, uint32_t count, uint32_t table_offset) {
    vex_log_flood("fstorage_write_header: header_length=%li, pid = %u, sections_number=%u, sectons_offset=%u",
                  static_cast<long>(kHeaderLength), root->project_id, count, table_offset);
    // The rest of the 32 bytes stays zero, which also supplies the high byte of the version at
    // offset 20.
    unsigned char head[kHeaderSize] = {'F', 'S', 'H', '1'};
    PutBE32(head + 4, kHeaderLength);
    PutBE32(head + 8, root->project_id);
    PutBE32(head + 12, count);
    PutBE32(head + 16, table_offset);
    head[21] = kVersion;
    if (target->Write(head, sizeof head) != static_cast<int64_t>(sizeof head)) {
        root->last_error = FSTORAGE_ERROR_WRITE;
        vex_log_error("fstorage_write_header: FSTORAGE_ERROR_WRITE");
        return FSTORAGE_ERROR_WRITE;
    }
    return FSTORAGE_OK;
}

IFile* AppendTarget(const fstorage* root) {
    return root->save_file && root->save_file->IsOpen() ? root->save_file : root->file;
}

#define APPEND_FAIL(line_text)                                                           \
    do {                                                                                 \
        vex_log_error("fstorage_append: error %i at line %i.", FSTORAGE_ERROR_WRITE, __LINE__); \
        vex_log_error(line_text);                                                        \
        return SetError(root, FSTORAGE_ERROR_WRITE);                                     \
    } while (0)

// Writes the storage into `target`, leaving the records as they were: a save is adopted only
// once it is safely in place (Adopt), so a failure changes nothing in memory.
int WriteStorage(fstorage* root, IFile* target) {
    static const unsigned char zeros[32] = {};
    vex_log_flood("fstorage_append: in: fs=%p, mf=%p", static_cast<void*>(root), static_cast<void*>(target));
    if (target->Seek(0, SEEK_SET) < 0) {
        APPEND_FAIL("fstorage_append: FSTORAGE_ERROR_WRITE");
    }
    // A placeholder with no sections and no table; the real header replaces it at the end, once
    // the table's position is known. Until then ReadSections would see an empty container.
    if (WriteHeader(root, target, 0, 0) != FSTORAGE_OK) {
        vex_log_error("fstorage_append: sub_error_code");
        return SetError(root, FSTORAGE_ERROR_WRITE);
    }
    vex_log_flood("fstorage_append: fs->sections.number = %i", static_cast<int>(root->section_count));
    // With no sections the placeholder is already the right header.
    if (root->section_count == 0) {
        return FSTORAGE_OK;
    }
    // position is where the next section belongs, whether or not the current one is written;
    // cursor moves along only with writes.
    uint64_t position = kHeaderSize;
    uint64_t cursor = kHeaderSize;  // where the target stands; seeking flushes its buffer
    for (uint64_t i = 0; i < root->section_count; ++i) {
        fstorage_section* s = root->sections[i];
        const uint64_t start = position;
        uint64_t length;
        if ((s->flags & kCurrent) || (!s->data && !(s->flags & kNew))) {
            // Already present at this place from an earlier save.
            length = s->length ? s->length : s->stored_length;
            s->written = false;
        } else {
            length = s->length;
            unsigned char head[kSectionHeaderSize] = {};
            PutBE32(head, kSectionHeaderSize);
            PutBE32(head + 4, static_cast<uint32_t>(length));
            PutBE32(head + 8, s->id);
            // Offsets and lengths are 32-bit: a storage that would outgrow them is not written.
            if (start + kSectionHeaderSize + length > UINT32_MAX) {
                APPEND_FAIL("fstorage_append: FSTORAGE_ERROR_WRITE");
            }
            if (cursor != start && target->Seek(static_cast<int64_t>(start), SEEK_SET) < 0) {
                APPEND_FAIL("fstorage_append: FSTORAGE_ERROR_WRITE");
            }
            if (target->Write(head, sizeof head) != static_cast<int64_t>(sizeof head)) {
                vex_log_error("fstorage_section_write_header: FSTORAGE_ERROR_WRITE");
                APPEND_FAIL("fstorage_append: FSTORAGE_ERROR_WRITE");
            }
            if (length > 0 && target->Write(s->data, static_cast<int64_t>(length)) != static_cast<int64_t>(length)) {
                APPEND_FAIL("fstorage_append: FSTORAGE_ERROR_WRITE");
            }
            const uint64_t pad = Padding(kSectionHeaderSize + length);
            if (pad > 0 && target->Write(zeros, static_cast<int64_t>(pad)) != static_cast<int64_t>(pad)) {
                APPEND_FAIL("fstorage_append: FSTORAGE_ERROR_WRITE");
            }
            vex_log_flood("fstorage_append: section %i (id %u): written %i bytes", static_cast<int>(i), s->id,
                          static_cast<int>(pad));
            // Tells Adopt which records have bytes in this save. written_at and written_length are
            // kept apart from data_offset and stored_length, so the old place stays on record if a
            // later write fails.
            s->written = true;
            cursor = start + kSectionHeaderSize + length + pad;
        }
        s->written_at = start;
        s->written_length = length;
        // With 5 bytes of data a section at 32 takes 32 + 5 + 27 = 64 bytes and the next one
        // starts at 96.
        position = start + kSectionHeaderSize + length + Padding(kSectionHeaderSize + length);
    }
    // The table follows the last section directly, and its offset must fit the header's 32-bit
    // field.
    if (position > UINT32_MAX ||
        (cursor != position && target->Seek(static_cast<int64_t>(position), SEEK_SET) < 0)) {
        APPEND_FAIL("fstorage_append: FSTORAGE_ERROR_WRITE");
    }
    for (uint64_t i = 0; i < root->section_count; ++i) {
        const fstorage_section* s = root->sections[i];
        unsigned char entry[kEntrySize];
        PutBE32(entry, static_cast<uint32_t>(s->written_at));
        // The size in the table includes the section header but not the padding: 37 for 5 bytes of
        // data.
        PutBE32(entry + 4, static_cast<uint32_t>(kSectionHeaderSize + s->written_length));
        if (target->Write(entry, sizeof entry) != static_cast<int64_t>(sizeof entry)) {
            APPEND_FAIL("fstorage_append: FSTORAGE_ERROR_WRITE");
        }
    }
    vex_log_flood("fstorage_append: section table was written at %lu offset", static_cast<unsigned long>(position));
    // The final header goes out last, after the sections and table it refers to.
    if (target->Seek(0, SEEK_SET) < 0) {
        APPEND_FAIL("fstorage_append: FSTORAGE_ERROR_WRITE");
    }
    if (WriteHeader(root, target, static_cast<uint32_t>(root->section_count), static_cast<uint32_t>(position)) !=
        FSTORAGE_OK) {
        vex_log_error("fstorage_append: sub_error_code");
        return SetError(root, FSTORAGE_ERROR_WRITE);
    }
    return FSTORAGE_OK;
}

// Takes a written save as the storage's state. When the root's own file now holds it, written
// sections are read back from there and their buffers (and any borrowed bytes) are let go;
// otherwise they keep their bytes in memory, because the root's file does not hold them.
void Adopt(fstorage* root, bool root_file_holds_it) {
    for (uint64_t i = 0; i < root->section_count; ++i) {
        fstorage_section* s = root->sections[i];
        if (s->written && root_file_holds_it) {
            // DropData clears length, so from here on the size is answered from stored_length.
            s->stored_length = s->written_length;
            DropData(root, s);
            s->data_offset = s->written_at + kSectionHeaderSize;
        }
        if (root_file_holds_it) {
            // After a save into another file the flag remains, because the root's own file still
            // lacks the section.
            s->flags &= ~kNew;
        }
        s->flags |= kCurrent;
        s->written = false;
    }
    root->saved = true;
}

#define SAVE_FAIL(code, line_text)                                                 \
    do {                                                                           \
        vex_log_error("fstorage_save: error %i at line %i.", (code), __LINE__);    \
        vex_log_error(line_text);                                                  \
        return SetError(root, (code));                                             \
    } while (0)

// Writes the storage into `target`; the records are adopted by the caller.
int Save(fstorage* root, IFile* target) {
    // Unloaded sections are read before the target is emptied: the target may be their own file.
    for (uint64_t i = 0; i < root->section_count; ++i) {
        fstorage_section* s = root->sections[i];
        if (!(s->flags & kCurrent) && !s->data) {
            int rc = Load(root, s->id, s);
            if (rc != FSTORAGE_OK) {
                SAVE_FAIL(rc, "fstorage_save: sub_error_code");
            }
        }
    }
    // The first save starts from an empty file. Later ones must not truncate, because sections
    // marked kCurrent are not written again.
    if (!root->saved && (target->Seek(0, SEEK_SET) < 0 || target->Truncate(0) < 0)) {
        SAVE_FAIL(FSTORAGE_ERROR_WRITE, "fstorage_save: FSTORAGE_ERROR_WRITE");
    }
    vex_log_flood("fstorage_save: in: fs=%p, mf=%p", static_cast<void*>(root), static_cast<void*>(target));
    // A storage that was never saved counts as changed even if its sections are untouched;
    // otherwise one section without kCurrent is enough to write.
    bool changed = !root->saved;
    for (uint64_t i = 0; i < root->section_count && !changed; ++i) {
        changed = !(root->sections[i]->flags & kCurrent);
    }
    if (changed) {
        return WriteStorage(root, target);
    }
    return FSTORAGE_OK;
}

// The mode a new file at the path gets: that of the file it replaces.
mode_t ReplacementMode(const fstorage* root) {
    // mkstemp creates files readable by their owner alone, so the replacement needs its mode set
    // by hand. The mask drops the file type and keeps the permission bits; if the old file is
    // gone, the permissions given at connect are used.
    struct stat st;
    if (stat(root->path, &st) == 0) {
        return st.st_mode & 07777;
    }
    return root->permissions & 07777;
}

}  // namespace

// ---- handles ----

fstorage* fstorage_create(const VEXAllocator* alloc) {
    if (!alloc) {
        alloc = vex_get_allocator();
    }
    Mutex mutex = mutex_create(alloc);
    if (!mutex) {
        return nullptr;
    }
    auto* fs = static_cast<fstorage*>(VEXMalloc(alloc, sizeof(fstorage)));
    if (!fs) {
        mutex_free(mutex);
        return nullptr;
    }
    *fs = fstorage{};
    fs->refs = 1;
    fs->mutex = mutex;
    fs->allocator = alloc;
    return fs;
}

// Releases one handle. A root with live clones just loses its own reference and stays in memory;
// the last clone then frees it. A clone locks itself, then the root, frees its records and gives
// its reference back. If a lock is not obtained in 5000 ms, the handle stays and the call can be
// repeated.
int fstorage_destroy(fstorage* fs) {
    if (!fs) {
        return FSTORAGE_ERROR_INVALID_PARAMS;
    }
    if (mutex_lock_timed(fs->mutex, kMutexWaitMs) != 0) {
        return FSTORAGE_ERROR_MUTEX_WAITING;
    }
    if (fs->refs > 0) {
        --fs->refs;
    }
    if (!fs->parent) {
        if (fs->refs > 0) {
            mutex_unlock(fs->mutex);
            return FSTORAGE_OK;
        }
        // Unlocked first, because FreeRoot frees the mutex.
        mutex_unlock(fs->mutex);
        FreeRoot(fs);
        return FSTORAGE_OK;
    }
    fstorage* root = fs->parent;
    if (mutex_lock_timed(root->mutex, kMutexWaitMs) != 0) {
        mutex_unlock(fs->mutex);
        return FSTORAGE_ERROR_MUTEX_WAITING;
    }
    FreeSections(fs);
    // Decided under the root's lock; the freeing itself has to wait until that lock is released.
    bool last = --root->refs <= 0;
    mutex_unlock(fs->mutex);
    mutex_free(fs->mutex);
    VEXFree(fs->allocator, fs);
    mutex_unlock(root->mutex);
    if (last) {
        FreeRoot(root);
    }
    return FSTORAGE_OK;
}

fstorage* fstorage_clone(fstorage* fs) {
    if (!fs) {
        vex_log_error("fstorage_clone: FSTORAGE_ERROR_INVALID_PARAMS");
        return nullptr;
    }
    // Given a clone, this copies the root's records, not the clone's own list.
    fstorage* root = Root(fs);
    if (mutex_lock(root->mutex) != 0) {
        fs->last_error = FSTORAGE_ERROR_MUTEX_WAITING;
        vex_log_error("fstorage_clone: FSTORAGE_ERROR_MUTEX_WAITING");
        return nullptr;
    }
    ++root->refs;
    fstorage* clone = fstorage_create(root->allocator);
    bool ok = clone != nullptr;
    if (ok && root->section_count > 0) {
        // Every message check clones its base: the copies come in one block.
        clone->sections = vex::NewArray<fstorage_section*>(root->allocator, root->section_count);
        clone->record_block = vex::NewArray<fstorage_section>(root->allocator, root->section_count);
        ok = clone->sections && clone->record_block;
        for (uint64_t i = 0; ok && i < root->section_count; ++i) {
            fstorage_section* copy = clone->record_block + i;
            *copy = *root->sections[i];
            // The data stay the root's: the copy never frees them.
            copy->flags &= ~kOwnsData;
            // Errors and new buffers of the copy belong to the clone.
            copy->storage = clone;
            copy->read_position = 0;
            copy->in_block = true;
            clone->sections[i] = copy;
        }
        // On failure the pointer array may not be filled, so a count of 0 keeps FreeSections from
        // walking it.
        clone->section_count = ok ? root->section_count : 0;
    }
    if (!ok) {
        fs->last_error = FSTORAGE_ERROR_NOMEMORY;
        vex_log_error("fstorage_clone: FSTORAGE_ERROR_NOMEMORY");
        --root->refs;
        mutex_unlock(root->mutex);
        if (clone) {
            // Undoes the half-built clone by hand; its parent is not set until everything has
            // succeeded.
            FreeSections(clone);
            mutex_free(clone->mutex);
            VEXFree(root->allocator, clone);
        }
        return nullptr;
    }
    clone->parent = root;
    mutex_unlock(root->mutex);
    return clone;
}

// ---- connecting ----

int fstorage_connect_mmfile(fstorage* fs, int mode, IFile* file, IFile* save_file, const uint32_t* project_id) {
    // The common end of the connect functions. The files stay the caller's: owns_file is not set
    // here, and after a failure the handle keeps no pointer to them, so the caller has to close
    // them.
    if (!fs) {
        return FSTORAGE_ERROR_INVALID_PARAMS;
    }
    // A root whose clones live cannot drop the records they share.
    if (mode == FSTORAGE_MODE_NONE || fs->parent || fs->refs > 1) {
        vex_log_error("fstorage_connect: FSTORAGE_ERROR_INVALID_MODE");
        return SetError(fs, FSTORAGE_ERROR_INVALID_MODE);
    }
    if (!file || !file->IsOpen()) {
        vex_log_error("fstorage_connect: FSTORAGE_ERROR_OPEN");
        return SetError(fs, FSTORAGE_ERROR_OPEN);
    }
    // Connecting again replaces the earlier contents, and this happens before the new file is
    // read: if that fails, the handle is left empty.
    if (fs->file || fs->path) {
        DropContents(fs);
    }
    uint32_t file_project_id = project_id ? *project_id : 0;
    int rc = FSTORAGE_OK;
    // An empty file is a new container without sections; it gets its header with the first save.
    if (file->IsEmpty() != 1) {
        rc = ReadSections(fs, file, &file_project_id);
        // A null or zero project id accepts whatever the file carries. Otherwise both must match.
        if (rc == FSTORAGE_OK && project_id && *project_id != 0 && *project_id != file_project_id) {
            vex_log_error("fstorage_connect: FSTORAGE_ERROR_INVALID_VERS");
            rc = FSTORAGE_ERROR_INVALID_VERS;
        }
        if (rc != FSTORAGE_OK) {
            FreeSections(fs);
            return SetError(fs, rc);
        }
    }
    // A null pointer adopts the file's id; a given id is kept as it is, even 0.
    fs->project_id = project_id ? *project_id : file_project_id;
    fs->file = file;
    fs->save_file = save_file;
    fs->open_flags = 0;
    fs->permissions = 0;
    fs->mode = static_cast<uint32_t>(mode);
    return SetError(fs, FSTORAGE_OK);
}

int fstorage_connect(fstorage* fs, const char* path, int open_flags, int permissions, int mode,
                     const uint32_t* project_id) {
    if (!fs) {
        return FSTORAGE_ERROR_INVALID_PARAMS;
    }
    if (mode == FSTORAGE_MODE_NONE || fs->parent || fs->refs > 1) {
        vex_log_error("fstorage_connect: FSTORAGE_ERROR_INVALID_MODE");
        return SetError(fs, FSTORAGE_ERROR_INVALID_MODE);
    }
    IFile* file = NewBufferedFile(fs->allocator);
    if (!file) {
        vex_log_error("fstorage_connect: FSTORAGE_ERROR_NOMEMORY");
        return SetError(fs, FSTORAGE_ERROR_NOMEMORY);
    }
    // Whatever goes wrong in this chain is reported as FSTORAGE_ERROR_OPEN, including a wrong
    // project id, for which fstorage_connect_mmfile had recorded its own code.
    if (!path || file->Open(path, open_flags, permissions) != 0 || !file->IsOpen() ||
        fstorage_connect_mmfile(fs, mode, file, nullptr, project_id) != FSTORAGE_OK) {
        vex_log_error("fstorage_connect: FSTORAGE_ERROR_OPEN");
        CloseAndDelete(fs->allocator, file);
        return SetError(fs, FSTORAGE_ERROR_OPEN);
    }
    // fstorage_close needs the path for its temporary file, the rename and the reopening.
    fs->path = VEXStrdup(fs->allocator, path);
    if (!fs->path) {
        vex_log_error("fstorage_connect: FSTORAGE_ERROR_NOMEMORY");
        // owns_file is not set yet, so DropContents would not delete the file; it is detached and
        // deleted separately.
        fs->file = nullptr;
        DropContents(fs);
        CloseAndDelete(fs->allocator, file);
        return SetError(fs, FSTORAGE_ERROR_NOMEMORY);
    }
    fs->open_flags = static_cast<uint32_t>(open_flags);
    fs->permissions = static_cast<uint32_t>(permissions);
    fs->owns_file = true;
    return FSTORAGE_OK;
}

int fstorage_connect_shared(fstorage* fs, const char* path, const uint32_t* project_id) {
    if (!fs) {
        return FSTORAGE_ERROR_INVALID_PARAMS;
    }
    struct stat st;
    if (!path || stat(path, &st) != 0) {
        vex_log_error("fstorage_connect_shared: FSTORAGE_ERROR_OPEN");
        return SetError(fs, FSTORAGE_ERROR_OPEN);
    }
    if (fs->parent || fs->refs > 1) {
        vex_log_error("fstorage_connect_shared: FSTORAGE_ERROR_INVALID_MODE");
        return SetError(fs, FSTORAGE_ERROR_INVALID_MODE);
    }
    MemMapFile* file = NewObject<MemMapFile>(fs->allocator);
    if (!file) {
        vex_log_error("fstorage_connect_shared: FSTORAGE_ERROR_NOMEMORY");
        return SetError(fs, FSTORAGE_ERROR_NOMEMORY);
    }
    if (file->Open(path, O_RDONLY, 0644) != 0) {
        vex_log_error("fstorage_connect_shared: FSTORAGE_ERROR_OPEN");
        vex::Delete(fs->allocator, file);
        return SetError(fs, FSTORAGE_ERROR_OPEN);
    }
    int rc = fstorage_connect_mmfile(fs, FSTORAGE_MODE_READ, file, nullptr, project_id);
    if (rc != FSTORAGE_OK) {
        vex_log_error("fstorage_connect_shared: sub_error_code");
        CloseAndDelete(fs->allocator, file);
        return SetError(fs, rc);
    }
    // Set before the path is copied, unlike in fstorage_connect: if the copy fails, DropContents
    // then closes and deletes the mapping.
    fs->owns_file = true;
    fs->shared = true;
    fs->path = VEXStrdup(fs->allocator, path);
    if (!fs->path) {
        vex_log_error("fstorage_connect_shared: FSTORAGE_ERROR_NOMEMORY");
        DropContents(fs);
        return SetError(fs, FSTORAGE_ERROR_NOMEMORY);
    }
    return FSTORAGE_OK;
}

int fstorage_connect_memory(fstorage* fs, void* data, size_t size, int open_flags, int permissions, int mode,
                            const uint32_t* project_id) {
    if (!fs) {
        return FSTORAGE_ERROR_INVALID_PARAMS;
    }
    if (mode == FSTORAGE_MODE_NONE || fs->parent || fs->refs > 1) {
        vex_log_error("fstorage_connect: FSTORAGE_ERROR_INVALID_MODE");
        return SetError(fs, FSTORAGE_ERROR_INVALID_MODE);
    }
    bool inner = false;
    int rc = ConnectMemory(fs, data, size, open_flags, permissions, mode, project_id, &inner);
    // A failed connect of the container is reported as an open error; a failure to set up the
    // buffer keeps its own code.
    if (inner) {
        vex_log_error("fstorage_connect_memory: FSTORAGE_ERROR_OPEN");
        rc = FSTORAGE_ERROR_OPEN;
    }
    return SetError(fs, rc);
}

int fstorage_connect_memory_shared(fstorage* fs, const void* data, size_t size, const uint32_t* project_id) {
    if (!fs) {
        return FSTORAGE_ERROR_INVALID_PARAMS;
    }
    if (fs->parent || fs->refs > 1) {
        vex_log_error("fstorage_connect_memory_shared: FSTORAGE_ERROR_INVALID_MODE");
        return SetError(fs, FSTORAGE_ERROR_INVALID_MODE);
    }
    // Read-only: nothing is ever written through the buffer.
    bool inner = false;
    int rc = ConnectMemory(fs, const_cast<void*>(data), size, 0, 0644, FSTORAGE_MODE_READ, project_id, &inner);
    if (rc != FSTORAGE_OK) {
        vex_log_error("fstorage_connect_memory_shared: sub_error_code");
        return SetError(fs, rc);
    }
    // From now on LoadLocked takes addresses from the buffer instead of allocating copies.
    fs->shared = true;
    return FSTORAGE_OK;
}

// ---- queries ----

int fstorage_get_last_error(const fstorage* fs) { return fs ? fs->last_error : FSTORAGE_ERROR_INVALID_PARAMS; }

const char* fstorage_strerror(const fstorage* fs) {
    switch (fs ? fs->last_error : FSTORAGE_ERROR_INVALID_PARAMS) {
    case FSTORAGE_OK:
        return "no error";
    case FSTORAGE_ERROR_INVALID_PARAMS:
        return "invalid call parameters i.e hfs :: NOSTORAGE";
    case FSTORAGE_ERROR_INVALID_MODE:
        return "action is not possible in current open mode or storage is not opened";
    case FSTORAGE_ERROR_NOSECTION:
        return "no section with given id";
    case FSTORAGE_ERROR_NOMEMORY:
        return "no memory to allocate internal buffer";
    case FSTORAGE_ERROR_INVALID_FILE:
        return "file is not fstorage";
    case FSTORAGE_ERROR_INVALID_VERS:
        return "invalid fstorage version or project_id";
    case FSTORAGE_ERROR_OPEN:
        return "system error while opening file";
    case FSTORAGE_ERROR_READ:
        return "system error while reading data from file";
    case FSTORAGE_ERROR_WRITE:
        return "system error while writing data to file";
    default:
        return "unknown fstorage error";
    }
}

int fstorage_get_mode(const fstorage* fs) { return fs ? static_cast<int>(Root(fs)->mode) : 0; }

int fstorage_get_flag(const fstorage* fs) { return fs && Root(fs)->shared ? 1 : 0; }

const char* fstorage_get_path(const fstorage* fs) { return fs ? Root(fs)->path : nullptr; }

// ---- sections ----

fstorage_section* fstorage_find_section(fstorage* fs, uint32_t id) {
    if (!fs) {
        return nullptr;
    }
    if (Root(fs)->mode == FSTORAGE_MODE_NONE) {
        fs->last_error = FSTORAGE_ERROR_INVALID_MODE;
        return nullptr;
    }
    fstorage_section* s = FindRecord(fs, id);
    if (!s) {
        fs->last_error = FSTORAGE_ERROR_NOSECTION;
    }
    return s;
}

fstorage_section* fstorage_section_create(fstorage* fs, uint32_t id) {
    if (!fs) {
        return nullptr;
    }
    if (Root(fs)->mode != FSTORAGE_MODE_WRITE) {
        fs->last_error = FSTORAGE_ERROR_INVALID_PARAMS;
        vex_log_error("fstorage_section_create: out: NULL (invalid params)");
        return nullptr;
    }
    if (FindRecord(fs, id)) {
        vex_log_flood("fstorage_section_create: out: NULL (section already exist)");
        return nullptr;
    }
    fstorage_section** grown = vex::ResizeArray(fs->allocator, fs->sections, fs->section_count + size_t{1});
    if (!grown) {
        fs->last_error = FSTORAGE_ERROR_NOMEMORY;
        return nullptr;
    }
    // Taken over at once, since the old array is gone after the resize. If the record cannot be
    // allocated, the extra slot stays unused because section_count has not moved.
    fs->sections = grown;
    auto* s = static_cast<fstorage_section*>(VEXCalloc(fs->allocator, sizeof(fstorage_section)));
    if (!s) {
        fs->last_error = FSTORAGE_ERROR_NOMEMORY;
        return nullptr;
    }
    s->flags = kNew;
    s->id = id;
    s->storage = fs;
    fs->sections[fs->section_count++] = s;
    return s;
}

fstorage_section* fstorage_get_section(fstorage* fs, uint32_t id) {
    if (!fs || id == 0) {
        return nullptr;
    }
    fstorage_section* s = FindRecord(fs, id);
    // Creating needs write mode, so on a read-only storage a missing section comes back as null.
    return s ? s : fstorage_section_create(fs, id);
}

// Reserves capacity without setting a length. A new section of size 100 has capacity 100 and
// length 0 until fstorage_section_get_data hands out the buffer and counts all 100 bytes as used.
fstorage_section* fstorage_get_section_sized(fstorage* fs, uint32_t id, size_t size) {
    fstorage_section* s = fstorage_get_section(fs, id);
    if (!s || fstorage_section_realloc(s, size) != FSTORAGE_OK) {
        return nullptr;
    }
    return s;
}

int fstorage_remove_section(fstorage* fs, uint32_t id) {
    if (!fs) {
        vex_log_error("fstorage_remove_section: FSTORAGE_ERROR_INVALID_PARAMS");
        return FSTORAGE_ERROR_INVALID_PARAMS;
    }
    if (Root(fs)->mode < FSTORAGE_MODE_WRITE) {
        vex_log_error("fstorage_remove_section: FSTORAGE_ERROR_INVALID_MODE");
        return SetError(fs, FSTORAGE_ERROR_INVALID_MODE);
    }
    uint64_t i = 0;
    while (i < fs->section_count && fs->sections[i]->id != id) {
        ++i;
    }
    if (i == fs->section_count) {
        vex_log_error("fstorage_remove_section: FSTORAGE_ERROR_NOSECTION");
        return SetError(fs, FSTORAGE_ERROR_NOSECTION);
    }
    // For a record copied by fstorage_clone this frees neither the shared bytes nor the record,
    // which goes with its block.
    FreeRecord(fs->allocator, fs->sections[i]);
    // Closes the gap and keeps the order. Only the pointers move, so callers' pointers to the
    // other sections remain valid.
    memmove(fs->sections + i, fs->sections + i + 1, sizeof(fstorage_section*) * (fs->section_count - i - 1));
    --fs->section_count;
    if (fs->section_count == 0) {
        VEXFree(fs->allocator, fs->sections);
        fs->sections = nullptr;
        return FSTORAGE_OK;
    }
    fstorage_section** shrunk = vex::ResizeArray(fs->allocator, fs->sections, fs->section_count);
    if (!shrunk) {
        // The larger array still holds every remaining record.
        vex_log_error("fstorage_remove_section: FSTORAGE_ERROR_NOMEMORY");
        return SetError(fs, FSTORAGE_ERROR_NOMEMORY);
    }
    fs->sections = shrunk;
    return FSTORAGE_OK;
}

fstorage_section* fstorage_first_section(fstorage* fs) {
    if (!fs) {
        return nullptr;
    }
    if (Root(fs)->mode == FSTORAGE_MODE_NONE) {
        fs->last_error = FSTORAGE_ERROR_INVALID_MODE;
        return nullptr;
    }
    return fs->section_count ? fs->sections[0] : nullptr;
}

uint32_t fstorage_section_get_id(const fstorage_section* s) { return s ? s->id : 0; }

uint64_t fstorage_section_get_size(const fstorage_section* s) {
    // A section that is not loaded has length 0 and answers with its length in the file.
    return s ? (s->length ? s->length : s->stored_length) : 0;
}

fstorage* fstorage_section_get_storage(const fstorage_section* s) { return s ? s->storage : nullptr; }

uint64_t fstorage_section_get_offset(const fstorage_section* s) { return s ? s->data_offset : 0; }

// ---- loading ----

int fstorage_load_section(fstorage* fs, uint32_t id) {
    if (!fs) {
        return FSTORAGE_ERROR_INVALID_PARAMS;
    }
    return Load(fs, id, nullptr);
}

int fstorage_section_load(fstorage_section* s) {
    if (!s) {
        return FSTORAGE_ERROR_INVALID_PARAMS;
    }
    return Load(s->storage, s->id, s);
}

int fstorage_load_sections(fstorage* fs) {
    if (!fs) {
        return FSTORAGE_OK;
    }
    if (Root(fs)->mode == FSTORAGE_MODE_NONE) {
        fs->last_error = FSTORAGE_ERROR_INVALID_MODE;
        return FSTORAGE_OK;
    }
    for (uint64_t i = 0; i < fs->section_count; ++i) {
        // Stops at the first failure; sections loaded before it stay loaded.
        int rc = Load(fs, fs->sections[i]->id, fs->sections[i]);
        if (rc != FSTORAGE_OK) {
            vex_log_error("%hs, load section error:%d(%hs)", "fstorage_load_sections", fs->last_error,
                          fstorage_strerror(fs));
            return rc;
        }
    }
    return FSTORAGE_OK;
}

void* fstorage_section_get_data(fstorage_section* s) {
    if (!s) {
        return nullptr;
    }
    if (Load(s->storage, s->id, s) != FSTORAGE_OK) {
        // A failed read leaves a buffer attached that would pass for loaded; dropping it makes the
        // next call read the file again.
        DropData(s->storage, s);
        return nullptr;
    }
    // An owned buffer counts whole from now on; borrowed bytes keep their own length.
    if (s->flags & kOwnsData) {
        s->length = s->capacity;
    }
    return s->data;
}

// ---- changing data ----

int fstorage_section_realloc(fstorage_section* s, size_t size) {
    int rc = ChangeCheck(s);
    if (rc != FSTORAGE_OK) {
        return rc;
    }
    // Bytes owned by someone else cannot be resized; fstorage_section_set_data drops them first.
    if (Borrowed(s)) {
        return FSTORAGE_ERROR_INVALID_MODE;
    }
    // Existing content survives up to the new size. Bytes gained by growing are not initialized
    // and length does not rise to cover them.
    if (!Grow(s->storage, s, size)) {
        // Grow kept the old buffer, but here it is given up, so after an error the section has no
        // bytes in memory.
        DropData(s->storage, s);
        return SetError(s->storage, FSTORAGE_ERROR_NOMEMORY);
    }
    if (s->length > s->capacity) {
        s->length = s->capacity;
    }
    return FSTORAGE_OK;
}

int fstorage_section_set_data(fstorage_section* s, const void* bytes, size_t size) {
    int rc = ChangeCheck(s);
    if (rc != FSTORAGE_OK) {
        return rc;
    }
    // Null with size 0 is allowed and empties the section.
    if (!bytes && size) {
        return FSTORAGE_ERROR_INVALID_PARAMS;
    }
    if (Borrowed(s)) {
        DropData(s->storage, s);
    }
    rc = fstorage_section_realloc(s, size);
    if (rc != FSTORAGE_OK) {
        return rc;
    }
    if (size) {
        memcpy(s->data, bytes, size);
    }
    s->length = size;
    s->flags &= ~kCurrent;
    return FSTORAGE_OK;
}

int fstorage_append_data(fstorage_section* s, const void* bytes, size_t size) {
    int rc = ChangeCheck(s);
    if (rc != FSTORAGE_OK) {
        return rc;
    }
    if (!bytes) {
        return size ? FSTORAGE_ERROR_INVALID_PARAMS : FSTORAGE_OK;
    }
    if (Borrowed(s)) {
        DropData(s->storage, s);
    }
    // Growing by more than is needed keeps repeated small appends cheap: with capacity 100, length
    // 90 and 20 new bytes the buffer becomes 20 + 200 = 220. On refusal the old bytes and length
    // remain.
    if (s->length + size > s->capacity && !Grow(s->storage, s, size + 2 * s->capacity)) {
        return SetError(s->storage, FSTORAGE_ERROR_NOMEMORY);
    }
    memcpy(s->data + s->length, bytes, size);
    s->length += size;
    s->flags &= ~kCurrent;
    return FSTORAGE_OK;
}

int fstorage_section_set_data_ref(fstorage_section* s, void* bytes, size_t size) {
    int rc = ChangeCheck(s);
    if (rc != FSTORAGE_OK) {
        return rc;
    }
    // Frees an owned buffer before its pointer is overwritten. The new bytes are not copied: the
    // caller keeps them valid for as long as the section refers to them, and Adopt drops the
    // reference once the root's file holds them.
    DropData(s->storage, s);
    s->data = static_cast<char*>(bytes);
    s->length = size;
    // New bytes: the stored form no longer holds them.
    s->flags &= ~kCurrent;
    return FSTORAGE_OK;
}

void* fstorage_section_get_range(fstorage_section* s, size_t offset, size_t size) {
    if (!s) {
        return nullptr;
    }
    if (!s->data && Load(s->storage, s->id, s) != FSTORAGE_OK) {
        return nullptr;
    }
    // Compared by subtraction, because offset + size could wrap. For length 100 and offset 90, a
    // size of 20 fails against the remaining 10.
    if (!s->data || offset > s->length || size > s->length - offset) {
        return nullptr;
    }
    return s->data + offset;
}

// ---- streaming ----

namespace {

int64_t ReadMemory(fstorage_stream* stream, void* buffer, size_t size) {
    fstorage_section* s = stream->section;
    // Possible if the section was shortened between two reads.
    if (s->read_position > s->length) {
        return -1;
    }
    // Near the end the caller gets fewer bytes than asked for, then 0.
    uint64_t n = s->length - s->read_position;
    if (n > size) {
        n = size;
    }
    memcpy(buffer, s->data + s->read_position, n);
    s->read_position += n;
    return static_cast<int64_t>(n);
}

int64_t ReadFile(fstorage_stream* stream, void* buffer, size_t size) {
    fstorage_section* s = stream->section;
    IFile* file = Root(s->storage)->file;
    // The position is that of the root's file itself, not read_position, so nothing else may move
    // that file between two reads of a stream. A position outside the section ends in -1.
    const int64_t at = file->Seek(0, SEEK_CUR);
    const uint64_t end = s->data_offset + s->stored_length;
    if (at < 0 || static_cast<uint64_t>(at) < s->data_offset || static_cast<uint64_t>(at) > end) {
        return -1;
    }
    uint64_t n = end - static_cast<uint64_t>(at);
    if (n > size) {
        n = size;
    }
    return n ? file->Read(buffer, static_cast<int64_t>(n)) : 0;
}

int64_t WriteSection(fstorage_stream* stream, const void* bytes, size_t size) {
    // Goes through fstorage_append_data, so the bytes gather in memory and reach the file with a
    // later save.
    return fstorage_append_data(stream->section, bytes, size) == FSTORAGE_OK ? static_cast<int64_t>(size) : -1;
}

// Writes land in the section's buffer at once, so there is nothing to flush.
int FlushNothing(fstorage_stream*) { return 0; }

}  // namespace

#define STREAM_FAIL(code)                                                                     \
    do {                                                                                      \
        vex_log_error("fstorage_section_stream: error %i at line %i.", (code), __LINE__);     \
        return SetError(s->storage, (code));                                                  \
    } while (0)

// Runs the callbacks in the order reader, writer, finisher; any of them may be null. A nonzero
// result of the first two is recorded as the storage's error and returned at once, and the
// finisher is then not called.
int fstorage_section_stream(fstorage_section* s, fstorage_stream_ops* ops) {
    if (!s) {
        return FSTORAGE_ERROR_INVALID_PARAMS;
    }
    if (!ops) {
        return FSTORAGE_OK;
    }
    fstorage* root = Root(s->storage);
    if (ops->reader) {
        fstorage_stream stream = {s, nullptr, nullptr, nullptr};
        if (root->shared) {
            s->read_position = 0;
            int rc = Load(s->storage, s->id, s);
            if (rc != FSTORAGE_OK) {
                STREAM_FAIL(rc);
            }
            stream.read = ReadMemory;
        } else {
            if (!root->file) {
                STREAM_FAIL(FSTORAGE_ERROR_INVALID_MODE);
            }
            // Positions the file at the section's first byte, where ReadFile expects to start;
            // bytes changed in memory are not what this reader sees.
            if (root->file->Seek(static_cast<int64_t>(s->data_offset), SEEK_SET) < 0) {
                STREAM_FAIL(FSTORAGE_ERROR_READ);
            }
            stream.read = ReadFile;
        }
        int rc = ops->reader(ops, &stream);
        if (rc != 0) {
            STREAM_FAIL(rc);
        }
    }
    if (ops->writer) {
        fstorage_stream stream = {s, nullptr, WriteSection, FlushNothing};
        int rc = ops->writer(ops, &stream);
        if (rc != 0) {
            STREAM_FAIL(rc);
        }
    }
    if (ops->finisher) {
        ops->finisher(ops);
    }
    return FSTORAGE_OK;
}

// ---- saving ----

int fstorage_append(fstorage* fs) {
    if (!fs) {
        return FSTORAGE_ERROR_INVALID_PARAMS;
    }
    // Works on the root, so through a clone it is the root's sections that are written, and errors
    // are recorded there.
    fstorage* root = Root(fs);
    if (root->mode != FSTORAGE_MODE_WRITE) {
        vex_log_error("fstorage_append: error %i at line %i.", FSTORAGE_ERROR_INVALID_MODE, __LINE__);
        vex_log_error("fstorage_append: FSTORAGE_ERROR_INVALID_MODE");
        return SetError(root, FSTORAGE_ERROR_INVALID_MODE);
    }
    IFile* target = AppendTarget(root);
    if (!target) {
        vex_log_error("fstorage_append: FSTORAGE_ERROR_WRITE");
        return SetError(root, FSTORAGE_ERROR_WRITE);
    }
    int rc = WriteStorage(root, target);
    if (rc == FSTORAGE_OK) {
        // With a separate save file the bytes stay in memory, since the root's file was not
        // touched.
        Adopt(root, target == root->file);
    }
    return rc;
}

#define CLOSE_FAIL(code)                                                          \
    do {                                                                          \
        vex_log_error("fstorage_close: error %i at line %i.", (code), __LINE__);  \
        vex_log_error("fstorage_close: FSTORAGE_ERROR_WRITE");                    \
        return SetError(fs, (code));                                              \
    } while (0)

// Saves a storage opened for writing; the handle lives on until fstorage_destroy. An open save
// file is written directly. With a path and no save adopted yet, the container is built in a
// temporary file that then replaces the old one by rename; otherwise the storage's own file is
// updated in place. Records are adopted after the write succeeded, so a failed write leaves them
// describing the old file.
int fstorage_close(fstorage* fs) {
    if (!fs) {
        vex_log_error("fstorage_close: error %i at line %i.", FSTORAGE_ERROR_INVALID_PARAMS, __LINE__);
        vex_log_error("fstorage_close: FSTORAGE_ERROR_INVALID_PARAMS");
        return FSTORAGE_ERROR_INVALID_PARAMS;
    }
    fstorage* root = Root(fs);
    if (root->mode == FSTORAGE_MODE_WRITE && root->file) {
        IFile* target = root->file;
        char* temp_path = nullptr;
        if (root->save_file && root->save_file->IsOpen()) {
            target = root->save_file;
        } else if (root->path && !root->saved) {
            if (!root->save_file) {
                root->save_file = NewBufferedFile(root->allocator);
            }
            const size_t n = strlen(root->path);
            // Room for the path, six X and the NUL. mkstemp fills in the X; the file lies in the
            // same directory as the base, which lets rename replace it in one step.
            temp_path = static_cast<char*>(VEXMalloc(root->allocator, n + 7));
            int fd = -1;
            if (temp_path) {
                memcpy(temp_path, root->path, n);
                memcpy(temp_path + n, "XXXXXX", 7);
                fd = mkstemp(temp_path);
            }
            // Once AttachFd succeeds, save_file is responsible for the descriptor; on a failure
            // here it is closed by hand and the file removed.
            if (fd >= 0 && (fchmod(fd, ReplacementMode(root)) != 0 || !root->save_file ||
                            root->save_file->AttachFd(fd) != 0)) {
                close(fd);
                unlink(temp_path);
                fd = -1;
            }
            if (fd < 0) {
                VEXFree(root->allocator, temp_path);
                CloseAndDelete(root->allocator, root->save_file);
                root->save_file = nullptr;
                CLOSE_FAIL(FSTORAGE_ERROR_WRITE);
            }
            target = root->save_file;
        }
        if (!target->IsOpen()) {
            CLOSE_FAIL(FSTORAGE_ERROR_WRITE);
        }
        int rc = Save(root, target);
        if (temp_path) {
            // The new base must be on disk before it takes the old one's name.
            if (rc == FSTORAGE_OK && target->Sync() < 0) {
                rc = FSTORAGE_ERROR_WRITE;
            }
            // Buffered bytes may fail to be written as late as here, so the result counts; an
            // earlier error is kept.
            if (target->Close() != 0 && rc == FSTORAGE_OK) {
                rc = FSTORAGE_ERROR_WRITE;
            }
            // The open file is the one about to be replaced. After the rename it would still refer
            // to the old content, so it is closed here and opened again by path below.
            root->file->Close();
            CloseAndDelete(root->allocator, root->save_file);
            root->save_file = nullptr;
            // rename swaps the name in one step: a reader opening the path finds either the old
            // base or the complete new one.
            if (rc == FSTORAGE_OK && rename(temp_path, root->path) != 0) {
                rc = FSTORAGE_ERROR_WRITE;
            }
            if (rc != FSTORAGE_OK) {
                unlink(temp_path);
            } else {
                // True although the file was written through save_file: the path opened next is
                // the new container.
                Adopt(root, true);
            }
            VEXFree(root->allocator, temp_path);
            // Opened again after a failure too, so that unloaded sections can still be read from
            // the unchanged base.
            if (root->file->Open(root->path, O_RDWR, static_cast<int>(root->permissions)) != 0 ||
                !root->file->IsOpen()) {
                vex_log_error("fstorage_close: FSTORAGE_ERROR_WRITE");
                if (rc == FSTORAGE_OK) {
                    rc = FSTORAGE_ERROR_WRITE;
                }
            }
        } else if (rc == FSTORAGE_OK) {
            // The header is the last thing written and may still sit in the write buffer.
            if (target->Sync() < 0) {
                rc = FSTORAGE_ERROR_WRITE;
            } else {
                Adopt(root, target == root->file);
            }
        }
        if (rc != FSTORAGE_OK) {
            vex_log_error("fstorage_close: error %i at line %i.", rc, __LINE__);
            vex_log_error("fstorage_close: sub_error_code");
            // Recorded in both, as fs may be a clone.
            root->last_error = rc;
            return SetError(fs, rc);
        }
    }
    // The lock guards refs and file; waiting is limited to 1000 ms.
    if (mutex_lock_timed(root->mutex, kCloseWaitMs) != 0) {
        CLOSE_FAIL(FSTORAGE_ERROR_WRITE);
    }
    // While a reference remains, the file stays open for further loads.
    if (root->refs == 0 && root->file) {
        if (root->owns_file) {
            CloseAndDelete(root->allocator, root->file);
        }
        root->file = nullptr;
    }
    mutex_unlock(root->mutex);
    return FSTORAGE_OK;
}
