/*
 * Adds a shared memory mapping to SimpleFile and works in two modes. With a descriptor, Read,
 * Write and Seek go through SimpleFile and the mapping is a second view of the same file. Without
 * one, Map gives anonymous memory, MapCopy fills it and sets content_size_, and the same calls
 * work on that memory through position_. At most one mapping exists at a time, so addresses handed
 * out earlier end with Unmap, Close or a Map to another size.
 */
#include "DIdavo/MemMapFile.h"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

MemMapFile::~MemMapFile() { MemMapFile::Close(); }

int MemMapFile::Open(const char* path, int flags, int) {
    // A mapping of the previous file must not survive as the "current" one of the new file.
    Unmap();
    int rc = SimpleFile::Open(path, flags, 0644);
    // A failed mapping does not fail Open: the file still works through its descriptor, but SeekEx
    // then gives no address.
    if (rc == 0) Map(0);
    return rc;
}

int MemMapFile::Close() {
    Unmap();
    return SimpleFile::Close();
}

void* MemMapFile::Map(size_t length) {
    int64_t file_size = -1;
    if (fd_ != -1) {
        struct stat st;
        if (fstat(fd_, &st) == 0) file_size = st.st_size;
    }
    // Zero asks for the whole file. Without a descriptor there is no size to take, so the call
    // fails.
    if (length == 0) {
        if (file_size < 0) return nullptr;
        length = static_cast<size_t>(file_size);
    }
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // This goes to the next page boundary strictly above length. With 4096-byte pages, 5000 gives
    // 8192, 4096 also gives 8192, and 0 gives 4096, so an empty file avoids the zero length that
    // mmap rejects.
    size_t wanted = page * (length / page + 1);
    // Past the end of the file a mapping is not memory but SIGBUS.
    int64_t covered = static_cast<int64_t>(length);
    // For a 100-byte file and a length of 5000, only 100 bytes count as covered.
    if (file_size >= 0 && file_size < covered) covered = file_size;
    // The same rounded size keeps the mapping and its address, and only the covered length is
    // refreshed.
    if (wanted == map_length_ && map_ != nullptr) {
        mapped_content_ = covered;
        return map_;
    }
    Unmap();
    void* address;
    if (fd_ != -1) {
        // The protection follows the open mode, because the system refuses a writable shared
        // mapping of a read-only descriptor.
        int protection = (flags_ & O_ACCMODE) == O_RDONLY ? PROT_READ : PROT_READ | PROT_WRITE;
        address = mmap(nullptr, wanted, protection, MAP_SHARED, fd_, 0);
    } else {
        address = mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    }
    if (address == MAP_FAILED) return nullptr;
    map_ = address;
    map_length_ = wanted;
    mapped_content_ = fd_ != -1 ? covered : 0;
    return map_;
}

void* MemMapFile::MapCopy(const void* bytes, size_t length) {
    void* address = Map(length);
    if (address == nullptr) return nullptr;
    content_size_ = static_cast<int64_t>(length);
    position_ = 0;
    // Without bytes the memory is only sized: new anonymous pages read as zero, while a reused
    // mapping keeps its old content.
    if (length != 0 && bytes != nullptr) memcpy(address, bytes, length);
    return address;
}

int MemMapFile::Unmap() {
    if (map_ == nullptr) return -1;
    int rc = munmap(map_, map_length_);
    map_ = nullptr;
    map_length_ = 0;
    mapped_content_ = 0;
    return rc;
}

int64_t MemMapFile::Read(void* buffer, int64_t size) {
    if (fd_ != -1) return SimpleFile::Read(buffer, size);
    if (map_ == nullptr) return -1;
    int64_t n = 0;
    if (size > 0 && position_ >= 0 && position_ < content_size_) n = size < content_size_ - position_ ? size : content_size_ - position_;
    if (n > 0) memcpy(buffer, static_cast<char*>(map_) + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
}

int64_t MemMapFile::Write(const void* bytes, int64_t size) {
    if (fd_ != -1) return SimpleFile::Write(bytes, size);
    if (map_ == nullptr) return -1;
    int64_t n = 0;
    if (size > 0 && position_ >= 0 && position_ < content_size_) n = size < content_size_ - position_ ? size : content_size_ - position_;
    if (n > 0) memcpy(static_cast<char*>(map_) + position_, bytes, static_cast<size_t>(n));
    position_ += n;
    return n;
}

int64_t MemMapFile::Seek(int64_t offset, int whence) {
    if (fd_ != -1) return SimpleFile::Seek(offset, whence);
    if (map_ == nullptr) return -1;
    int64_t base;
    switch (whence) {
        case 0: base = 0; break;
        case 1: base = position_; break;
        case 2: base = content_size_; break;
        default: return -1;
    }
    int64_t position;
    if (__builtin_add_overflow(base, offset, &position) || position < 0) return -1;
    position_ = position;
    return position_;
}

int64_t MemMapFile::SeekEx(int64_t offset, int whence, void** address) {
    if (address != nullptr) *address = nullptr;
    int64_t position = fd_ != -1 ? lseek(fd_, offset, whence) : Seek(offset, whence);
    // The position is returned even when no address can be given, so callers must check the two
    // separately.
    if (position >= 0 && map_ != nullptr && position < ContentBound() && address != nullptr)
        *address = static_cast<char*>(map_) + position;
    return position;
}

int MemMapFile::IsEmpty() {
    if (fd_ == -1) return content_size_ == 0 ? 1 : 0;
    return SimpleFile::IsEmpty();
}
