#pragma once

// Folder walking, file lists, folder creation, file copying, path joining and whole-file reading.
// Failures are engine error codes, returned or thrown as VEXErrorException.

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>

#include "DIdavo/EString.h"
#include "DIdavo/VEXAllocator.h"
#include "wobl/array.h"

// A std allocator over a VEXAllocator, so that shared pointers and containers of engine objects
// take all their memory from the host. A refusal throws VEXErrorException (3).
template <class T>
struct VexStdAllocator {
    using value_type = T;
    const VEXAllocator* allocator;

    explicit VexStdAllocator(const VEXAllocator* a) : allocator(a) {}
    template <class U>
    VexStdAllocator(const VexStdAllocator<U>& other) : allocator(other.allocator) {}

    T* allocate(size_t n) {
        void* block = VEXMalloc(allocator, n * sizeof(T));
        if (block == nullptr) {
            throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        }
        return static_cast<T*>(block);
    }
    void deallocate(T* block, size_t) { VEXFree(allocator, block); }

    template <class U>
    bool operator==(const VexStdAllocator<U>& other) const { return allocator == other.allocator; }
};

// Depth-first walk over the files below a folder; folders themselves are never returned.
class DirectoryIterator {
public:
    // Throws 1 for a missing allocator or path, 3 when memory runs out, 4 when the folder cannot
    // be opened.
    DirectoryIterator(const VEXAllocator* allocator, const char* path);
    virtual ~DirectoryIterator();
    DirectoryIterator(const DirectoryIterator&) = delete;
    DirectoryIterator& operator=(const DirectoryIterator&) = delete;

    // The next file's path, or an empty string when the walk is over; throws 4 for a sub-folder
    // that cannot be opened.
    void Next(TEString<char>& path);

    class IteratorImpl;

private:
    const VEXAllocator* allocator_;
    std::shared_ptr<IteratorImpl> impl_;
};

// The array holds count paths and a null; 0, 1 (no path), 3, or the walk's code.
int get_directory_file_list(const VEXAllocator* allocator, const char* path, uint32_t* count, char*** array,
                            const char* suffix, uint32_t maximum);
void free_string_array(const VEXAllocator* allocator, char*** array, uint32_t* count);

// 0, 3 (no memory), 5.
int create_directory_recursive(const VEXAllocator* allocator, const char* path);
// 0, 3, 4 (source side), 5 (target side). The target is replaced whole, never rewritten in place.
int copy_file_by_path(const VEXAllocator* allocator, const char* source, const char* target);

void path_join(const char* folder, const char* name, TEString<char>& out);
// From the stream's position to its end; 0 or 4.
int ReadFile(FILE* stream, wobl::array<char>& bytes);
// The file name: what follows the path's last '/'; 0, or -1 when the copy cannot be allocated.
int narrow_fname(const VEXAllocator* allocator, const char* path, TEString<char>& out);
// Removes count characters at position (-1: to the end); throws 1 for a negative position or
// count, 3 when the buffer cannot be resized.
void TEStringErase(TEString<char>& text, int64_t position, int64_t count);

inline std::pair<const char*, int64_t> byte_array_view(const wobl::array<char>& bytes) {
    return {bytes.data(), bytes.size()};
}
