/*
 * Walks directory trees, collects file paths, creates folders, copies and reads files, and joins
 * or splits path texts. The iterator keeps a stack of open folders, and get_directory_file_list
 * drives it until an empty path marks the end. The list it builds belongs to the caller, who
 * returns it through free_string_array with the same allocator. Copying falls back on
 * create_directory_recursive when the target's folder is missing. Some failures come back as codes
 * and others as VEXErrorException, so a caller may have to handle both.
 */
#include "DIdavo/file_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "DIdavo/vex_log.h"
#include "DIdavo/VexMemory.h"

namespace {

template <class T, class... Args>
std::shared_ptr<T> MakeShared(const VEXAllocator* allocator, Args&&... args) {
    T* object = vex::NewOrThrow<T>(allocator, std::forward<Args>(args)...);
    // The control block comes from the allocator too; if it cannot, the deleter runs at once.
    return std::shared_ptr<T>(
        object, [allocator](T* p) { DestroyAndFreeObjects(allocator, p, 1); }, VexStdAllocator<T>(allocator));
}

// A new file named base + ".tmp" + a unique tail, created as a plain open would (mode 0666 less
// the umask). The descriptor, -1 when it cannot be created, -2 when memory runs out.
int CreateUniqueFile(const char* base, TEString<char>& name) {
    // Shared by all threads, so two concurrent calls in one process get different numbers even
    // when they copy to the same target.
    static std::atomic<unsigned> sequence{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        char tail[64];
        std::snprintf(tail, sizeof tail, ".tmp%d.%u.%lx", static_cast<int>(getpid()), sequence.fetch_add(1),
                      static_cast<unsigned long>(random()));
        if (name.Assign(base, -1) != VEX_OK || name.Append(tail, -1) != VEX_OK) {
            return -2;
        }
        // O_EXCL makes open fail on an existing name instead of reusing that file. Only that
        // collision (EEXIST) is worth another tail; any other error would repeat, so it is
        // returned at once.
        const int descriptor = open(name.Data(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor >= 0 || errno != EEXIST) {
            return descriptor;
        }
    }
    return -1;
}

bool EndsWithSeparator(const char* text, size_t length) {
    return length > 0 && (text[length - 1] == '/' || text[length - 1] == '\\');
}

}  // namespace

// One open folder of the walk. It owns the stream and closes it when destroyed, so dropping the
// last shared pointer to it is enough to end that level.
struct DirStruct {
    DirStruct(const VEXAllocator* a, DIR* d, const char* p) : allocator(a), stream(d), path(a, p, -1) {}
    ~DirStruct() {
        if (stream != nullptr) {
            closedir(stream);
        }
    }

    const VEXAllocator* allocator;
    DIR* stream;
    TEString<char> path;
    // Identify the folder for the loop check in OnStack; both stay 0 when fstat fails.
    dev_t device = 0;
    ino_t inode = 0;
};

class DirectoryIterator::IteratorImpl {
public:
    explicit IteratorImpl(const VEXAllocator* allocator)
        : allocator_(allocator), stack_(VexStdAllocator<std::shared_ptr<DirStruct>>(allocator)) {}

    void Push(const char* path) {
        DIR* stream = opendir(path);
        if (stream == nullptr) {
            const int error = errno;
            vex_log_error("Error opening directory %s , errno=(errno=%d) (%hs)", path, error, std::strerror(error));
            throw VEXErrorException(VEX_ERROR_READ);
        }
        std::shared_ptr<DirStruct> folder;
        try {
            // The stream is passed as null and set only after this succeeds. Otherwise a failure
            // to make the control block would close it in the DirStruct destructor and again in
            // the catch below.
            folder = MakeShared<DirStruct>(allocator_, allocator_, nullptr, path);
        } catch (...) {
            closedir(stream);
            throw;
        }
        folder->stream = stream;
        struct stat status;
        if (fstat(dirfd(stream), &status) == 0) {
            folder->device = status.st_dev;
            folder->inode = status.st_ino;
        }
        stack_.push_back(std::move(folder));
    }

    // A folder already being walked: a link back to it would walk it again, forever.
    bool OnStack(const struct stat& status) const {
        for (const auto& folder : stack_) {
            if (folder->device == status.st_dev && folder->inode == status.st_ino) {
                return true;
            }
        }
        return false;
    }

    // Depth-first: returns the next entry that is not a folder, as folder path plus name, and
    // steps into folders without returning them. With a/b/c.txt under the root a, the caller sees
    // "a/b/c.txt" but never "a/b". An empty out means the walk is over.
    void Next(TEString<char>& out) {
        out.Assign(nullptr, 0);
        while (!stack_.empty()) {
            DirStruct& top = *stack_.back();
            const dirent* entry = readdir(top.stream);
            if (entry == nullptr) {
                // Destroys the DirStruct and closes its stream, so top must not be used after
                // this; the loop then resumes the parent where its stream stopped.
                stack_.pop_back();
                continue;
            }
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
                continue;
            }
            path_join(top.path.Data(), entry->d_name, out);
            struct stat status;
            // stat follows links, so a link to a folder is walked like a folder. An entry that
            // cannot be examined, such as a dangling link, is returned as a plain path.
            if (stat(out.Data(), &status) != 0 || !S_ISDIR(status.st_mode)) {
                return;
            }
            if (OnStack(status)) {
                continue;
            }
            // Throws when the subfolder cannot be opened, which passes through Next to the caller.
            Push(out.Data());
        }
        // Needed because out may still hold the path of the last folder entered or skipped, which
        // the caller would take for another entry.
        out.Assign(nullptr, 0);
    }

private:
    const VEXAllocator* allocator_;
    std::vector<std::shared_ptr<DirStruct>, VexStdAllocator<std::shared_ptr<DirStruct>>> stack_;
};

DirectoryIterator::DirectoryIterator(const VEXAllocator* allocator, const char* path) : allocator_(allocator) {
    if (allocator == nullptr || path == nullptr) {
        throw VEXErrorException(VEX_ERROR_INVALID_ARGUMENT);
    }
    impl_ = MakeShared<IteratorImpl>(allocator, allocator);
    // Opens the root at once, so an unreadable root throws from the constructor and not from the
    // first Next.
    impl_->Push(path);
}

DirectoryIterator::~DirectoryIterator() = default;

void DirectoryIterator::Next(TEString<char>& path) {
    impl_->Next(path);
}

void free_string_array(const VEXAllocator* allocator, char*** array, uint32_t* count) {
    if (array == nullptr || *array == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < *count; ++i) {
        VEXFree(allocator, (*array)[i]);
    }
    VEXFree(allocator, *array);
    *array = nullptr;
    *count = 0;
}

// Lists the paths under path that end in suffix; a null or empty suffix matches everything, and
// maximum 0 means no limit. Finding nothing is VEX_OK with a null array and count 0. On an error
// nothing collected so far is kept.
int get_directory_file_list(const VEXAllocator* allocator, const char* path, uint32_t* count, char*** array,
                            const char* suffix, uint32_t maximum) {
    if (path == nullptr) {
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    *count = 0;
    *array = nullptr;
    const size_t suffix_length = suffix != nullptr ? std::strlen(suffix) : 0;
    std::vector<char*, VexStdAllocator<char*>> taken{VexStdAllocator<char*>(allocator)};
    auto discard = [&] {
        for (char* text : taken) {
            VEXFree(allocator, text);
        }
        taken.clear();
    };
    try {
        DirectoryIterator walk(allocator, path);
        TEString<char> current(allocator);
        while (maximum == 0 || taken.size() < maximum) {
            walk.Next(current);
            if (current.Length() == 0) {
                break;
            }
            const auto length = static_cast<size_t>(current.Length());
            // The length test comes first because the subtraction is unsigned and would wrap for a
            // path shorter than the suffix. For "a/b.txt" and ".txt" the comparison starts at 7 -
            // 4 = 3.
            if (suffix_length > 0 && (length < suffix_length ||
                                      std::memcmp(current.Data() + length - suffix_length, suffix, suffix_length) != 0)) {
                continue;
            }
            char* copy = VEXStrdup(allocator, current.Data());
            if (copy == nullptr) {
                throw VEXErrorException(VEX_ERROR_NO_MEMORY);
            }
            try {
                taken.push_back(copy);
            } catch (...) {
                // The copy is not in taken yet, so discard would miss it.
                VEXFree(allocator, copy);
                throw;
            }
        }
    } catch (const VEXErrorException& e) {
        vex_log_error("%hs(%s). Exception caught:%hs(%d)", "get_directory_file_list", path, e.what(), e.code);
        discard();
        return e.code;
    } catch (const std::exception& e) {
        vex_log_error("%hs(%s). Std Exception caught:%hs", "get_directory_file_list", path, e.what());
        discard();
        return VEX_ERROR_INTERNAL;
    } catch (...) {
        vex_log_error("%hs(%s). Unknown exception caught", "get_directory_file_list", path);
        discard();
        return VEX_ERROR_INTERNAL;
    }
    if (taken.empty()) {
        return VEX_OK;
    }
    // The extra zeroed element leaves a null pointer after the last path; count does not include
    // it.
    auto** paths = vex::NewZeroedArray<char*>(allocator, taken.size() + 1);
    if (paths == nullptr) {
        discard();
        return VEX_ERROR_NO_MEMORY;
    }
    std::memcpy(paths, taken.data(), taken.size() * sizeof(char*));
    *count = static_cast<uint32_t>(taken.size());
    *array = paths;
    return VEX_OK;
}

// Tries the whole path first, and only when that fails makes each prefix in turn. For "a/b/c" the
// loop makes "a" and "a/b", and the mkdir after it makes "a/b/c". Only ENOENT counts as an error,
// so prefixes that already exist do not stop it. The path "/" is cut to nothing and gives VEX_OK.
int create_directory_recursive(const VEXAllocator* allocator, const char* path) {
    char* copy = VEXStrdup(allocator, path);
    if (copy == nullptr) {
        return VEX_ERROR_NO_MEMORY;
    }
    size_t length = std::strlen(copy);
    if (length == 0) {
        VEXFree(allocator, copy);
        return VEX_ERROR_WRITE;
    }
    if (copy[length - 1] == '/') {
        copy[--length] = '\0';
    }
    int result = VEX_OK;
    if (length == 0 || mkdir(copy, 0777) != 0) {
        // Starts at 1 so that a leading separator is not cut into an empty path.
        for (size_t i = 1; i < length && result == VEX_OK; ++i) {
            if (copy[i] != '/' && copy[i] != '\\') {
                continue;
            }
            const char separator = copy[i];
            copy[i] = '\0';
            if (mkdir(copy, 0777) != 0 && errno == ENOENT) {
                result = VEX_ERROR_WRITE;
            }
            copy[i] = separator;
        }
        if (result == VEX_OK && length > 0 && mkdir(copy, 0777) != 0 && errno == ENOENT) {
            result = VEX_ERROR_WRITE;
        }
    }
    VEXFree(allocator, copy);
    return result;
}

int copy_file_by_path(const VEXAllocator* allocator, const char* source, const char* target) {
    vex_log_info("Copying %s to %s", source, target);
    FILE* in = std::fopen(source, "rb");
    if (in == nullptr) {
        vex_log_error("Error opening file %s", source);
        return VEX_ERROR_READ;
    }
    // The copy goes to a temporary file beside the target and is renamed over it: a process that
    // maps the old library keeps its bytes, and a failed copy leaves the target as it was.
    TEString<char> temporary(allocator);
    const char* slash = std::strrchr(target, '/');
    const char* backslash = std::strrchr(target, '\\');
    const char* last = slash > backslash ? slash : backslash;
    int descriptor = CreateUniqueFile(target, temporary);
    if (descriptor == -2) {
        std::fclose(in);
        return VEX_ERROR_NO_MEMORY;
    }
    if (descriptor < 0 && last != nullptr) {
        TEString<char> folder(allocator);
        struct stat status;
        if (folder.Assign(target, last - target) == VEX_OK && stat(folder.Data(), &status) != 0 &&
            create_directory_recursive(allocator, folder.Data()) == VEX_OK) {
            descriptor = CreateUniqueFile(target, temporary);
        }
    }
    // Taken only after the last CreateUniqueFile call, since a second call may move the string's
    // buffer.
    const char* name = temporary.Data();
    if (descriptor < 0) {
        vex_log_error("Error opening file %s", target);
        std::fclose(in);
        return VEX_ERROR_WRITE;
    }
    struct stat old;
    if (stat(target, &old) == 0) {
        // An existing target passes its permission bits to the new file; the mask drops the file
        // type bits.
        fchmod(descriptor, old.st_mode & 07777);
    }

    int result = VEX_OK;
    char block[512];
    while (result == VEX_OK) {
        const size_t got = std::fread(block, 1, sizeof block, in);
        size_t written = 0;
        // write may accept only part of a block, so the rest is sent again from where it stopped.
        while (written < got) {
            const ssize_t n = write(descriptor, block + written, got - written);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                vex_log_error("Error writing file %s", target);
                result = VEX_ERROR_WRITE;
                break;
            }
            written += static_cast<size_t>(n);
        }
        // A short read means end of file or an error, and ferror tells them apart. A 1300-byte
        // source is read as 512, 512 and 276, and the last one ends the loop.
        if (got < sizeof block) {
            if (result == VEX_OK && std::ferror(in)) {
                vex_log_error("Error copying file %s", source);
                result = VEX_ERROR_READ;
            }
            break;
        }
    }
    std::fclose(in);
    // Must come before the rename: otherwise a crash could leave the target's name on a file whose
    // data never reached the disk.
    if (result == VEX_OK && fsync(descriptor) != 0) {
        vex_log_error("Error writing file %s", target);
        result = VEX_ERROR_WRITE;
    }
    if (close(descriptor) != 0 && result == VEX_OK) {
        vex_log_error("Error writing file %s", target);
        result = VEX_ERROR_WRITE;
    }
    if (result == VEX_OK && rename(name, target) != 0) {
        vex_log_error("Error writing file %s", target);
        result = VEX_ERROR_WRITE;
    }
    if (result != VEX_OK) {
        unlink(name);
    }
    return result;
}

// Adds "/" only when folder is non-empty and lacks a separator, so an empty or null folder gives
// just the name and not a path from the root. The name must not point into out, which is
// overwritten before the name is read.
void path_join(const char* folder, const char* name, TEString<char>& out) {
    int code = out.Assign(folder != nullptr ? folder : "", -1);
    if (code == VEX_OK && out.Length() > 0 && !EndsWithSeparator(out.Data(), static_cast<size_t>(out.Length()))) {
        code = out.Append("/", 1);
    }
    if (code == VEX_OK) {
        code = out.Append(name, -1);
    }
    if (code != VEX_OK) {
        throw VEXErrorException(code);
    }
}

// Reads from the current position to the end: at position 30 of a 100-byte file it takes 70 bytes.
// The stream must be seekable. I/O failures return VEX_ERROR_READ, while a failed Resize throws.
int ReadFile(FILE* stream, wobl::array<char>& bytes) {
    const long start = std::ftell(stream);
    if (start < 0) {
        const int error = errno;
        vex_log_error("%hs: ftell returned error. errno: %d (%hs)", "ReadFile", error, std::strerror(error));
        return VEX_ERROR_READ;
    }
    if (std::fseek(stream, 0, SEEK_END) != 0) {
        const int error = errno;
        vex_log_error("%hs: fseek cannot seek to the position. errno: %d (%hs)", "ReadFile", error,
                      std::strerror(error));
        return VEX_ERROR_READ;
    }
    const long end = std::ftell(stream);
    if (end < 0) {
        const int error = errno;
        vex_log_error("%hs: ftell returned error. errno: %d (%hs)", "ReadFile", error, std::strerror(error));
        return VEX_ERROR_READ;
    }
    const int64_t size = end > start ? end - start : 0;
    if (const int code = bytes.Resize(size); code != VEX_OK) {
        throw VEXErrorException(code);
    }
    bytes.Shrink(size);
    if (std::fseek(stream, start, SEEK_SET) != 0) {
        const int error = errno;
        vex_log_error("%hs: fseek cannot seek to the position. errno: %d (%hs)", "ReadFile", error,
                      std::strerror(error));
        return VEX_ERROR_READ;
    }
    if (size > 0 && std::fread(bytes.data(), 1, static_cast<size_t>(size), stream) != static_cast<size_t>(size)) {
        return VEX_ERROR_READ;
    }
    return VEX_OK;
}

// Puts the part after the last "/" in out: "a/b.txt" gives "b.txt", and "a/" gives an empty text.
// A backslash does not separate here.
int narrow_fname(const VEXAllocator* allocator, const char* path, TEString<char>& out) {
    char* copy = VEXStrdup(allocator, path);
    if (copy == nullptr) {
        return -1;
    }
    const char* slash = std::strrchr(copy, '/');
    const int code = out.Assign(slash != nullptr ? slash + 1 : copy, -1);
    // Freed before the code is checked, so the throw cannot leak the copy.
    VEXFree(allocator, copy);
    if (code != VEX_OK) {
        throw VEXErrorException(code);
    }
    return 0;
}

