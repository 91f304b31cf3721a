/*
 * Wraps the terms base in a handle and checks arguments and state before passing calls on. Status
 * is 1 while terms can be added, 2 once opened for reading and 3 after a failed save or
 * enumeration. Matching leaves its results in the handle's own matcher, where the getters and the
 * found-terms list read them until the next match. The ownsStorage flag decides whether the handle
 * or the caller destroys the storage.
 */
#include "TermsBase.h"

#include <fcntl.h>
#include <strings.h>

#include <algorithm>
#include <new>

#include "DIdavo/VexMemory.h"
#include "FltCommon.h"
#include "fstorage.h"

namespace {

// Passes null through, so the inner functions have a single check for a missing processor.
LingPort* PortOf(CFLingProc* processor) { return processor != nullptr ? processor->processor : nullptr; }

// Brings a handle back to the empty state, for a new handle as well as before deletion. Only an
// owned storage is destroyed; a borrowed one is just forgotten.
void ResetHandle(TermsBase* h) {
    if (h->ownsStorage != 0 && h->storage != nullptr) {
        fstorage_destroy(h->storage);
    }
    h->storage = nullptr;
    h->ownsStorage = 0;
    h->closePending = 0;
    h->writable.Reset();
    h->readOnly.Reset();
    h->matcher.Reset();
    h->status = 0;
}

void DestroyHandle(TermsBase* h) {
    ResetHandle(h);
    vex::Delete(h->allocator, h);
}

// The slot must hold null: a handle already there would be lost if overwritten, so it is refused
// with CF_ERR_MODE.
int MakeHandle(const VEXAllocator* allocator, TermsBase** slot) {
    if (slot == nullptr) {
        return CF_ERR_INVALID_ARG;
    }
    if (*slot != nullptr) {
        return CF_ERR_MODE;
    }
    *slot = vex::New<TermsBase>(allocator, allocator);
    return *slot != nullptr ? 0 : CF_ERR_NO_MEMORY;
}

// Opens the storage at a path: type 1 read-only, 2 shared, 3 and 4 read-write, creating the file
// if needed. The storage is destroyed on each failure, and *out is set only on success.
int OpenStorage(const VEXAllocator* allocator, const char* path, int type, fstorage** out) {
    if (path == nullptr || *path == 0) {
        return CF_ERR_INVALID_ARG;
    }
    fstorage* fs = fstorage_create(allocator);
    if (fs == nullptr) {
        return CF_ERR_NO_MEMORY;
    }
    int rc;
    switch (type) {
        case 1: rc = fstorage_connect(fs, path, 0, 0644, 1, nullptr); break;
        case 2: rc = fstorage_connect_shared(fs, path, nullptr); break;
        case 3:
        case 4: rc = fstorage_connect(fs, path, O_RDWR | O_CREAT, 0644, 2, nullptr); break;
        default: fstorage_destroy(fs); return -1;
    }
    if (rc != 0) {
        fstorage_destroy(fs);
        return CF_ERR_FSTORAGE;
    }
    *out = fs;
    return 0;
}

// Shared end of the three save calls. A borrowed storage stays attached afterwards, since its
// section writes may run later; an owned one is closed and destroyed here.
int Save(TermsBase* h, const TermsBaseSaveOptions* options) {
    int code = h->writable.PrepareSave(h->storage, options);
    if (code != 0) {
        // Status 3 blocks further adds and saves on a base whose preparation may have stopped
        // halfway.
        h->status = 3;
    }
    if (h->ownsStorage != 0) {
        // Closing writes what was set after the streamed sections (header, skip table).
        const int closed = fstorage_close(h->storage);
        // The destroy call stands first in the condition so that it runs even when closing failed.
        // An earlier error in code is kept over a storage error.
        if ((fstorage_destroy(h->storage) != 0 || closed != 0) && code == 0) {
            code = CF_ERR_FSTORAGE;
        }
        h->storage = nullptr;
        h->ownsStorage = 0;
    }
    return code;
}

}  // namespace

// Creates a handle for adding terms, without storage; that comes with zel_terms_base_save_fs or
// zel_terms_base_save_path. On failure the slot is null again.
int zel_terms_base_create_inner(const VEXAllocator* allocator, TermsBase** slot, LingPort* processor) {
    if (processor == nullptr) {
        return CF_ERR_INVALID_ARG;
    }
    if (const int code = MakeHandle(allocator, slot); code != 0) {
        return code;
    }
    TermsBase* h = *slot;
    ResetHandle(h);
    const int code = h->writable.Init(h, processor);
    if (code != 0) {
        DestroyHandle(h);
        *slot = nullptr;
        return code;
    }
    h->status = 1;
    return 0;
}

int zel_terms_base_create(const VEXAllocator* allocator, TermsBase** slot, CFLingProc* processor) {
    return zel_terms_base_create_inner(allocator, slot, PortOf(processor));
}

// Modes 1 and 2 open an existing base for reading, mode 3 starts a new one to be saved into this
// storage. The storage stays the caller's.
int zel_terms_base_open_fs_inner(const VEXAllocator* allocator, TermsBase** slot, LingPort* processor,
                                 fstorage* storage, int mode) {
    if (processor == nullptr || storage == nullptr) {
        return CF_ERR_INVALID_ARG;
    }
    if (const int code = MakeHandle(allocator, slot); code != 0) {
        return code;
    }
    TermsBase* h = *slot;
    ResetHandle(h);
    int code;
    if (mode == 1 || mode == 2) {
        code = h->readOnly.Open(processor, storage);
        h->status = 2;
    } else if (mode == 3) {
        code = h->writable.Init(h, processor);
        h->status = 1;
    } else {
        code = -1;
    }
    if (code != 0) {
        DestroyHandle(h);
        *slot = nullptr;
        return code;
    }
    // Attached only after success, so the cleanup above leaves the caller's storage alone.
    h->storage = storage;
    return 0;
}

int zel_terms_base_open_fs(const VEXAllocator* allocator, TermsBase** slot, CFLingProc* processor,
                           fstorage* storage, int mode) {
    return zel_terms_base_open_fs_inner(allocator, slot, PortOf(processor), storage, mode);
}

int zel_terms_base_open(const VEXAllocator* allocator, TermsBase** slot, CFLingProc* processor, const char* path,
                        int mode) {
    // Checked before the storage is opened, because mode 3 would otherwise create a file for a
    // call that has to fail.
    if (slot == nullptr || PortOf(processor) == nullptr) {
        return CF_ERR_INVALID_ARG;
    }
    fstorage* fs = nullptr;
    if (const int code = OpenStorage(allocator, path, mode, &fs); code != 0) {
        return code;
    }
    const int code = zel_terms_base_open_fs(allocator, slot, processor, fs, mode);
    if (code != 0) {
        // The handle did not own the storage yet, so it has to be destroyed here. For the same
        // reason ownsStorage is set only after success; both sides would destroy it otherwise.
        fstorage_destroy(fs);
        return code;
    }
    (*slot)->ownsStorage = 1;
    return 0;
}

int zel_terms_base_add(TermsBase* h, const TermAttributes* attributes, const char* text) {
    if (h == nullptr || attributes == nullptr || text == nullptr) {
        return CF_ERR_INVALID_ARG;
    }
    return h->status == 1 ? h->writable.Add(attributes, text) : CF_ERR_MODE;
}

// Works only on a base opened for reading. A nonzero result puts the handle into status 3, so a
// later enumeration is refused.
int zel_terms_base_enum(TermsBase* h, TermsEnumCallback callback, void* user, int checkExport) {
    if (h == nullptr) {
        return CF_ERR_INVALID_ARG;
    }
    if (h->status != 2) {
        return CF_ERR_MODE;
    }
    const int code = h->readOnly.EnumTerms(callback, user, checkExport != 0, false);
    if (code != 0) {
        h->status = 3;
    }
    return code;
}

// Saves into the storage the base was opened with in mode 3; handles without one use the two calls
// below.
int zel_terms_base_save(TermsBase* h, const TermsBaseSaveOptions* options) {
    if (h == nullptr) {
        return CF_ERR_INVALID_ARG;
    }
    if (h->status != 1 || h->storage == nullptr) {
        return CF_ERR_MODE;
    }
    return Save(h, options);
}

// Lends the handle a storage, which stays attached after the save, so a second call is refused
// with CF_ERR_MODE.
int zel_terms_base_save_fs(TermsBase* h, const TermsBaseSaveOptions* options, fstorage* storage) {
    if (h == nullptr || storage == nullptr) {
        return CF_ERR_INVALID_ARG;
    }
    if (h->status != 1 || h->storage != nullptr) {
        return CF_ERR_MODE;
    }
    h->storage = storage;
    return Save(h, options);
}

int zel_terms_base_save_path(TermsBase* h, const TermsBaseSaveOptions* options, const char* path) {
    if (h == nullptr) {
        return CF_ERR_INVALID_ARG;
    }
    if (h->status != 1 || h->storage != nullptr) {
        return CF_ERR_MODE;
    }
    fstorage* fs = nullptr;
    if (const int code = OpenStorage(h->allocator, path, 3, &fs); code != 0) {
        return code;
    }
    h->storage = fs;
    // Makes Save close and destroy the storage, which finishes the file before this call returns.
    h->ownsStorage = 1;
    return Save(h, options);
}

// Empties the caller's slot first, so the handle cannot be reached through it again, even if its
// deletion has to wait.
int zel_terms_base_close(TermsBase** slot) {
    if (slot == nullptr || *slot == nullptr) {
        return CF_ERR_INVALID_ARG;
    }
    TermsBase* h = *slot;
    *slot = nullptr;
    if (h->writable.pendingWrites != 0) {
        // Section writes still to run: the last one completes the close.
        h->closePending = 1;
        if (h->ownsStorage != 0 || h->storage == nullptr) {
            return CF_ERR_MODE;
        }
        // The pending writers still read the writable part, so the handle outlives this call. Init
        // was given the handle as its owner pointer, and the last write passes it to this
        // callback, which deletes it.
        h->writable.closeWaiting = true;
        h->writable.onWritesDone = [](void* owner) { DestroyHandle(static_cast<TermsBase*>(owner)); };
        return 0;
    }
    DestroyHandle(h);
    return 0;
}

// Returns the number of categories, which may exceed capacity, or a negative error. A base not
// opened for reading is refused by Match itself, through its state.
int64_t zel_terms_base_match_inner(TermsBase* h, CategoryMatch* out, uint64_t capacity, const LingResult* text,
                                   const CategoryCatalogue* catalogue) {
    if (h == nullptr || text == nullptr) {
        return CF_ERR_INVALID_ARG;
    }
    h->matcher.catalogue = catalogue;
    const int code = h->readOnly.Match(&h->matcher, text);
    // The catalogue is lent for this one call; dropping it keeps the matcher from holding a
    // pointer the caller may free.
    h->matcher.catalogue = nullptr;
    if (code != 0) {
        return code;
    }
    return static_cast<int64_t>(h->matcher.GetCategories(out, capacity));
}

int64_t zel_terms_base_match(TermsBase* h, CategoryMatch* out, uint64_t capacity, const LingResultHolder* text,
                             const CategoryCatalogue* catalogue) {
    return zel_terms_base_match_inner(h, out, capacity, text != nullptr ? text->result : nullptr, catalogue);
}

int zel_terms_base_match_text(TermsBase* h, const LingResultHolder* text) {
    // Without a catalogue Related counts all categories as related. The results stay in the handle
    // for the getters; only the count is dropped here.
    const int64_t code = zel_terms_base_match(h, nullptr, 0, text, nullptr);
    return code < 0 ? static_cast<int>(code) : 0;
}

// Uses the caller's matcher, with whatever catalogue is set in it, and leaves the results held in
// the handle untouched.
int zel_terms_base_match_with(TermsBase* h, FltTermsMatcher* matcher, const LingResultHolder* text) {
    if (h == nullptr || matcher == nullptr || text == nullptr) {
        return CF_ERR_INVALID_ARG;
    }
    return h->readOnly.Match(matcher, text->result);
}

int64_t zel_terms_base_category_count(const TermsBase* h) {
    return h != nullptr ? static_cast<int64_t>(h->matcher.CategoryCount()) : int64_t{CF_ERR_INVALID_ARG};
}

int64_t zel_terms_base_get_categories(const TermsBase* h, CategoryMatch* out, uint64_t capacity) {
    return h != nullptr ? static_cast<int64_t>(h->matcher.GetCategories(out, capacity)) : int64_t{CF_ERR_INVALID_ARG};
}

int64_t zel_terms_base_found_term_count(const TermsBase* h) {
    return h != nullptr ? static_cast<int64_t>(h->matcher.FoundTermCount()) : 0;
}

int64_t zel_terms_base_get_found_terms(TermsBase* h, FoundTermInfo* summary, FoundTerm* out, uint64_t capacity) {
    return h != nullptr ? h->matcher.GetFoundTerms(summary, out, capacity) : int64_t{CF_ERR_INVALID_ARG};
}

// Builds a list that owns copies of the texts, to be released with zel_found_terms_free. Before
// the first match the matcher has no base, so the result is null; a match that found nothing gives
// an empty list.
FoundTermsList* zel_terms_base_found_terms(TermsBase* h) {
    if (h == nullptr) {
        return nullptr;
    }
    const uint64_t n = h->matcher.FoundTermCount();
    auto* list = static_cast<FoundTermsList*>(VEXCalloc(h->allocator, sizeof(FoundTermsList)));
    if (list == nullptr) {
        return nullptr;
    }
    list->allocator = h->allocator;
    list->capacity = n;
    // The records must be zeroed, because GetFoundTerms takes a text pointer already present as a
    // buffer to reuse or free.
    if (n != 0 && (list->items = vex::NewZeroedArray<FoundTerm>(h->allocator, n)) == nullptr) {
        VEXFree(h->allocator, list);
        return nullptr;
    }
    FoundTermInfo summary{};
    const int64_t got = h->matcher.GetFoundTerms(&summary, list->items, n);
    list->wordCount = summary.wordCount;
    list->primaryLanguage = summary.primaryLanguage;
    list->secondaryLanguage = summary.secondaryLanguage;
    list->count = got > 0 ? static_cast<uint64_t>(got) : 0;
    if (got < 0) {
        // Some records may already own a text. Setting the count to n makes the release visit them
        // all, and those still zeroed are passed over.
        list->count = n;
        zel_found_terms_free(list);
        return nullptr;
    }
    return list;
}

// Orders by text without regard to case, then category, then the keys below, from zones down to
// weight. Zero means equal in all of these; occurrences and score play no part.
int FoundTermCompare(const FoundTerm* a, const FoundTerm* b) {
    // A record without text goes last, whichever side it is on, so the order stays a valid one.
    if (a->text == nullptr || b->text == nullptr) {
        return (a->text == nullptr) - (b->text == nullptr);
    }
    if (const int c = strcasecmp(a->text, b->text); c != 0) {
        return c;
    }
    if (a->attributes.category != b->attributes.category) {
        return a->attributes.category < b->attributes.category ? -1 : 1;
    }
    const uint16_t fa = a->attributes.flags, fb = b->attributes.flags;
    const int keys[][2] = {
        {fa & 0xF00, fb & 0xF00},
        {(fa & 0x1000) != 0, (fb & 0x1000) != 0},
        {(fa & 0x2000) != 0, (fb & 0x2000) != 0},
        {(fa & 0x30) == 0, (fb & 0x30) == 0},  // a morph rule before none
        {fa & 7, fb & 7},
        {a->attributes.weight, b->attributes.weight},
    };
    for (const auto& k : keys) {
        if (k[0] != k[1]) {
            return k[0] < k[1] ? -1 : 1;
        }
    }
    return 0;
}

void zel_found_terms_sort(FoundTermsList* list) {
    if (list == nullptr || list->items == nullptr) {
        return;
    }
    std::sort(list->items, list->items + list->count,
              [](const FoundTerm& a, const FoundTerm& b) { return FoundTermCompare(&a, &b) < 0; });
}

// Frees through the allocator recorded in the entry. Pointer and capacity are cleared, so a second
// call does nothing and the record can be filled again.
void zel_found_term_clear(FoundTerm* term) {
    if (term != nullptr && term->text != nullptr) {
        VEXFree(term->allocator, term->text);
        term->text = nullptr;
        term->textCapacity = 0;
    }
}

void zel_found_terms_free(FoundTermsList* list) {
    if (list == nullptr) {
        return;
    }
    // Only the first count records are cleared, so count must cover each record that owns a text.
    for (uint64_t i = 0; i < list->count; ++i) {
        zel_found_term_clear(&list->items[i]);
    }
    VEXFree(list->allocator, list->items);
    VEXFree(list->allocator, list);
}

int zel_terms_base_dump(TermsBase* h, int dumpIndexes, int dumpTerms) {
    if (h == nullptr) {
        return CF_ERR_INVALID_ARG;
    }
    h->readOnly.DumpInfo(dumpIndexes != 0, dumpTerms != 0);
    return 0;
}
