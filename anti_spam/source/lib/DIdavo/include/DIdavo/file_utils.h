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
#include "DIdavo/VexStdAllocator.h"
#include "wobl/array.h"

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

inline std::pair<const char*, int64_t> byte_array_view(const wobl::array<char>& bytes) {
    return {bytes.data(), bytes.size()};
}
