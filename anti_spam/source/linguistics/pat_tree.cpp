/*
 * Implements a word set as two halves that share one id range: the loaded half has ids 1 to its
 * count, and the added half continues from there. Lookups ask the loaded half first and shift an
 * added id by the loaded count. Saving and sizing concern the added half alone. Work that can
 * throw runs inside Guard, which turns exceptions into a log line and a fallback value, so the
 * functions can be called from code that does not handle exceptions.
 */
#include "pat_tree.h"

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include "BSWords.h"
#include "DIdavo/vex_log.h"
#include "DIdavo/VexMemory.h"

namespace {

[[noreturn]] void InvalidArgument() { throw std::invalid_argument("invalid argument"); }

// Also used for a half-built set, where one or both halves are still null. The set goes last
// because it holds the allocator and both pointers.
void Release(__pat_tree* set) {
    vex::Delete(set->allocator, set->loaded);
    vex::Delete(set->allocator, set->added);
    VEXFree(set->allocator, set);
}

__pat_tree* NewSet(const VEXAllocator* allocator) {
    // Relies on zeroed memory: if making the first half throws, Release reads both pointers before
    // either was assigned.
    auto* set = static_cast<__pat_tree*>(VEXCalloc(allocator, sizeof(__pat_tree)));
    if (set == nullptr) {
        throw std::bad_alloc();
    }
    set->allocator = allocator;
    try {
        set->loaded = vex::NewOrThrow<zel::BSWords, ThrowBadAlloc>(allocator, allocator);
        set->added = vex::NewOrThrow<zel::BSWordsBuilder, ThrowBadAlloc>(allocator, allocator);
    } catch (...) {
        Release(set);
        throw;
    }
    return set;
}

// Runs the body, turning any exception into a logged line and the fallback value.
template <typename R, typename F>
R Guard(const char* name, R fallback, F&& body) noexcept {
    // The function is noexcept, so an exception that got past these handlers would end the
    // process; the second one catches whatever does not derive from std::exception.
    try {
        return body();
    } catch (const std::exception& e) {
        vex_log_error("%hs: %hs", name, e.what());
    } catch (...) {
        vex_log_error("%hs: %hs", name, "unknown exception");
    }
    return fallback;
}

}  // namespace

__pat_tree* pat_tree_create(const VEXAllocator* allocator) {
    return Guard<__pat_tree*>("pat_tree_create", nullptr, [&] {
        if (allocator == nullptr) {
            InvalidArgument();
        }
        return NewSet(allocator);
    });
}

__pat_tree* pat_tree_create_ro(const VEXAllocator* allocator, const void* image, size_t size) {
    return Guard<__pat_tree*>("pat_tree_create_ro", nullptr, [&] {
        if (allocator == nullptr || image == nullptr || size == 0) {
            InvalidArgument();
        }
        __pat_tree* set = NewSet(allocator);
        try {
            set->loaded->Load(image, size);
        } catch (...) {
            // Guard knows nothing of the set, so it is released here before the exception travels
            // on to be logged.
            Release(set);
            throw;
        }
        return set;
    });
}

__pat_tree* pat_tree_fs_open_ro(const VEXAllocator* allocator, fstorage* storage, uint32_t section_id) {
    // Declared outside the lambda because the body fills them in and the call after it uses them.
    fstorage_section* section = nullptr;
    const void* data = nullptr;
    size_t size = 0;
    const bool ok = Guard<bool>("pat_tree_fs_open_ro", false, [&] {
        if (allocator == nullptr || storage == nullptr || section_id == 0) {
            InvalidArgument();
        }
        section = fstorage_find_section(storage, section_id);
        if (section == nullptr || fstorage_section_load(section) != 0 ||
            (data = fstorage_section_get_data(section)) == nullptr) {
            throw std::runtime_error("cannot get fstorage section");
        }
        size = static_cast<size_t>(fstorage_section_get_size(section));
        // A section emptied in this handle still reports its stored size; its range tells the truth.
        if (size != 0 && fstorage_section_get_range(section, 0, size) == nullptr) {
            // With the size at 0, pat_tree_create_ro rejects the image, so an emptied section
            // opens as null and the log line carries that function's name.
            size = 0;
        }
        return true;
    });
    return ok ? pat_tree_create_ro(allocator, data, size) : nullptr;
}

uint32_t pat_tree_lookup(__pat_tree* set, const char* word, int) {
    if (set != nullptr && word != nullptr) {
        // The hot path: neither half throws on a lookup.
        if (set->loaded->Empty() && set->added->Empty()) {
            return 0;
        }
        const std::string_view key(word);
        // One hash serves both halves, so the word is hashed once even when the loaded half
        // misses.
        const uint32_t hash = zel::BSWords::Hash(key);
        if (const uint64_t id = set->loaded->FindId(key, hash); id != 0) {
            return static_cast<uint32_t>(id);
        }
        const uint64_t b = set->added->FindId(key, hash);
        // Moves the added half's own number past the loaded ids: with 100 loaded words, added word
        // 3 is 103. A miss has to stay 0 and must not become 100.
        return b == 0 ? 0 : static_cast<uint32_t>(set->loaded->GetCount() + b);
    }
    // Only null arguments get here; the exception is raised just so that Guard logs the reason and
    // returns 0.
    return Guard<uint32_t>("pat_tree_lookup", 0, []() -> uint32_t { InvalidArgument(); });
}

const char* pts_find_id(__pat_tree* set, uint32_t id) {
    if (set == nullptr) {
        return Guard<const char*>("pts_find_id", nullptr, []() -> const char* { InvalidArgument(); });
    }
    if (const char* word = set->loaded->GetWord(id); word != nullptr) {
        return word;
    }
    const uint64_t loaded = set->loaded->GetCount();
    // The reverse of the shift in pat_tree_lookup: with 100 loaded words, id 103 asks for added
    // word 3. Without the comparison, an id not above the count would wrap in the unsigned
    // subtraction.
    return id > loaded ? set->added->GetWord(id - loaded) : nullptr;
}

uint32_t pat_tree_append(__pat_tree* set, const char* word) {
    return Guard<uint32_t>("pat_tree_append", 0, [&] {
        if (set == nullptr || word == nullptr) {
            InvalidArgument();
        }
        // A word in the loaded half keeps its loaded id; adding it again would give it a second id
        // in the upper range.
        if (const uint64_t id = set->loaded->FindId(word); id != 0) {
            return static_cast<uint32_t>(id);
        }
        return static_cast<uint32_t>(set->loaded->GetCount() + set->added->AddWord(word));
    });
}

uint32_t pts_items_count(__pat_tree* set) {
    return Guard<uint32_t>("pts_items_count", 0, [&] {
        if (set == nullptr) {
            InvalidArgument();
        }
        return static_cast<uint32_t>(set->loaded->GetCount() + set->added->GetCount());
    });
}

size_t pat_tree_data_size(__pat_tree* set) {
    return Guard<size_t>("pat_tree_data_size", 0, [&] {
        if (set == nullptr) {
            InvalidArgument();
        }
        // The size of the image pat_tree_save writes, so it is the size to give the buffer.
        // Appending words in between makes the figure out of date.
        return set->added->GetDataSize();
    });
}

int pat_tree_save(__pat_tree* set, void* buffer, size_t size) {
    return Guard<int>("pat_tree_save", -1, [&] {
        if (set == nullptr || buffer == nullptr) {
            InvalidArgument();
        }
        set->added->Save(buffer, size);
        return 0;
    });
}

int pat_tree_fs_save(__pat_tree* set, fstorage* storage, uint32_t section_id, uint8_t) {
    // Kept outside the guarded body so that the buffer is freed below whether the body finished or
    // threw.
    void* bytes = nullptr;
    const int result = Guard<int>("pat_tree_fs_save", -1, [&] {
        if (set == nullptr || storage == nullptr || section_id == 0) {
            InvalidArgument();
        }
        const size_t size = set->added->GetDataSize();
        bytes = VEXCalloc(set->allocator, size);
        if (bytes == nullptr) {
            throw std::bad_alloc();
        }
        set->added->Save(bytes, size);
        fstorage_section* section = fstorage_get_section(storage, section_id);
        if (section == nullptr) {
            throw std::runtime_error("cannot get fstorage section");
        }
        if (fstorage_section_set_data(section, bytes, size) != 0) {
            throw std::runtime_error("cannot copy fstorage data");
        }
        return 0;
    });
    // Null when the arguments were rejected or the allocation failed; a non-null buffer implies a
    // non-null set, so reading its allocator is fine.
    if (bytes != nullptr) {
        VEXFree(set->allocator, bytes);
    }
    return result;
}

int pat_tree_free(__pat_tree* set) {
    if (set != nullptr) {
        Release(set);
    }
    return 0;
}

uint32_t pat_tree_added_count(const __pat_tree* set) {
    return set == nullptr ? 0 : static_cast<uint32_t>(set->added->GetCount());
}

void pat_tree_drop_added(__pat_tree* set) {
    if (set != nullptr) {
        // The loaded half and its ids are untouched, while ids above the loaded count stop naming
        // a word, so callers must not hold on to them.
        set->added->Clear();
    }
}
