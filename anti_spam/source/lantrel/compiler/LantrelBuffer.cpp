/*
 * Keeps a file in memory so that a storage can be written without touching disk. Reads, writes and
 * seeks share one position, while the ReadAt and WriteAt forms leave it alone, and both kinds of
 * write go through one growing routine. A storage is first connected to the buffer, then filled
 * with sections by the caller, and finally appended, after which the result points straight into
 * the buffer's bytes.
 */
#include "lantrel/compiler/LantrelBuffer.h"

#include <cstring>

#include "DIdavo/vex_log.h"
#include "fstorage.h"

namespace lantrel {

// Only the flags are remembered; contents and position stay as they were.
int LantrelBuffer::Open(const char*, int flags, int) {
    open_flags_ = flags;
    return 0;
}

bool LantrelBuffer::PutAt(uint64_t offset, const void* bytes, uint64_t size) {
    // The first test keeps the sum from wrapping, the second keeps every offset within the signed
    // range the file interface uses.
    if (size > UINT64_MAX - offset || offset + size > static_cast<uint64_t>(INT64_MAX)) return false;
    const uint64_t end = offset + size;
    // The buffer grows but never shrinks here. With 13 bytes held, one byte at offset 15 gives an
    // end of 16 and zeros at 13 and 14. Even a write of no bytes grows the buffer when its offset
    // lies past the end.
    if (end > bytes_.size()) {
        try {
            bytes_.resize(end, 0);
        } catch (...) {
            return false;
        }
    }
    if (size > 0) std::memcpy(bytes_.data() + offset, bytes, size);
    return true;
}

int64_t LantrelBuffer::ReadAt(int64_t offset, void* buffer, int64_t size) {
    if (offset < 0 || size < 0) return -1;
    const uint64_t from = static_cast<uint64_t>(offset);
    // Leaving here at or past the end also keeps the subtraction below from wrapping.
    if (from >= bytes_.size()) return 0;
    const uint64_t left = bytes_.size() - from;
    const uint64_t n = static_cast<uint64_t>(size) < left ? static_cast<uint64_t>(size) : left;
    if (n > 0) std::memcpy(buffer, bytes_.data() + from, n);
    return static_cast<int64_t>(n);
}

int64_t LantrelBuffer::Read(void* buffer, int64_t size) {
    // End of data and errors leave the position unchanged.
    const int64_t n = ReadAt(static_cast<int64_t>(position_), buffer, size);
    if (n > 0) position_ += static_cast<uint64_t>(n);
    return n;
}

int64_t LantrelBuffer::WriteAt(int64_t offset, const void* bytes, int64_t size) {
    if (offset < 0 || size < 0) return -1;
    return PutAt(static_cast<uint64_t>(offset), bytes, static_cast<uint64_t>(size)) ? size : 0;
}

int64_t LantrelBuffer::Write(const void* bytes, int64_t size) {
    if (size < 0) return -1;
    // A write is all or nothing, and the position moves only once the bytes are in place.
    if (!PutAt(position_, bytes, static_cast<uint64_t>(size))) return 0;
    position_ += static_cast<uint64_t>(size);
    return size;
}

int64_t LantrelBuffer::Seek(int64_t offset, int whence) {
    int64_t base = 0;
    switch (whence) {
        case 0: base = 0; break;
        case 1: base = static_cast<int64_t>(position_); break;
        case 2: base = static_cast<int64_t>(bytes_.size()); break;
        default: return -1;
    }
    // Only a positive offset can overflow, since base is never negative. A position past the end
    // is accepted, and the buffer does not grow until something is written there.
    if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return -1;
    position_ = static_cast<uint64_t>(base + offset);
    return static_cast<int64_t>(position_);
}

int64_t LantrelBuffer::SeekEx(int64_t offset, int whence, void** address) {
    const int64_t position = Seek(offset, whence);
    // The address is null for a failed seek and for a position at or past the end. Growing the
    // buffer can move its bytes, so the address must not be kept across writes.
    if (address != nullptr) {
        *address = position >= 0 && static_cast<uint64_t>(position) < bytes_.size() ? bytes_.data() + position : nullptr;
    }
    return position;
}

int LantrelBuffer::Truncate(int64_t length) {
    if (length < 0) return 0;
    try {
        bytes_.resize(static_cast<uint64_t>(length), 0);
    } catch (...) {
        return 0;
    }
    position_ = static_cast<uint64_t>(length);
    return 1;
}

fstorage* CreateFStorageFromBuf(const VEXAllocator* allocator, LantrelBuffer* buffer) {
    fstorage* storage = fstorage_create(allocator);
    if (storage == nullptr) {
        vex_log_error("Error during fstorage create");
        return nullptr;
    }
    if (fstorage_connect_mmfile(storage, FSTORAGE_MODE_WRITE, buffer, nullptr, nullptr) != FSTORAGE_OK) {
        // The error is read from the storage, so it has to be logged before the storage is
        // destroyed.
        vex_log_error("%hs fstorage_connect_mmfile operation error. error code:%d, error text:%hs",
                      "CreateFStorageFromBuf", fstorage_get_last_error(storage), fstorage_strerror(storage));
        fstorage_close(storage);
        fstorage_destroy(storage);
        return nullptr;
    }
    return storage;
}

int ToCompilerBase(fstorage* storage, LantrelBuffer* buffer, uint64_t timestamp, CompiledUpdate* result) {
    *result = CompiledUpdate{nullptr, 0, timestamp};
    // With no sections the result stays null and 0 but keeps the timestamp, and nothing is written
    // to the buffer.
    if (fstorage_first_section(storage) == nullptr) return 0;
    if (fstorage_append(storage) != FSTORAGE_OK) {
        vex_log_error("%hs: error during fstorage append:error code = %d(%hs)", "ToCompilerBase",
                      fstorage_get_last_error(storage), fstorage_strerror(storage));
        return 1;
    }
    // Taken only after the append, because writing may have moved the bytes.
    result->data = buffer->GetData();
    result->size = buffer->GetSize();
    return 0;
}

}  // namespace lantrel
