/*
 * Gathers small writes in memory in front of another file object. Pending bytes sit in buffer_,
 * counted by count_, and reach the inner file when the buffer fills, on a real seek, on Close and
 * on destruction. A write that finds the buffer empty and is at least as large as it skips the
 * copy. The inner file's own position therefore lags behind the logical one by count_ bytes, which
 * the position queries add back.
 */
#include "DIdavo/BufferedFile.h"

#include <string.h>

#include <new>
#include <stdexcept>

BufferedFile::BufferedFile(const VEXAllocator* allocator, size_t buffer_size, IFile* inner, Deleter deleter)
    : deleter_(std::move(deleter)), inner_(inner), allocator_(allocator), capacity_(buffer_size) {
    buffer_ = static_cast<char*>(VEXCalloc(allocator_, buffer_size));
    if (buffer_ == nullptr) throw std::bad_alloc();
    // A constructor that throws gets no destructor call, so the buffer has to be freed by hand
    // here.
    if (inner_ == nullptr) {
        VEXFree(allocator_, buffer_);
        throw std::logic_error("Invalid argument: file is empty");
    }
}

BufferedFile::~BufferedFile() {
    // The flush must come before the deleter, because it writes through inner_. Its result cannot
    // be reported from here, so a caller who needs it calls Close first.
    Flush();
    VEXFree(allocator_, buffer_);
    if (deleter_) deleter_(inner_);
}

bool BufferedFile::Flush() {
    if (count_ == 0) return true;
    int64_t written = inner_->Write(buffer_, static_cast<int64_t>(count_));
    if (written < 0 || static_cast<size_t>(written) != count_) return false;
    count_ = 0;
    return true;
}

int BufferedFile::Close() {
    if (!Flush()) return -1;
    return inner_->Close();
}

int64_t BufferedFile::Write(const void* bytes, int64_t size) {
    if (!inner_->IsOpen() || size < 0) return -1;
    if (size == 0) return 0;
    if (bytes == nullptr) return -1;
    const auto* in = static_cast<const char*>(bytes);
    size_t total = static_cast<size_t>(size);
    if (count_ == 0 && total >= capacity_) return inner_->Write(in, size);

    // With capacity 8, 5 bytes pending and 12 to write, first is 3; the full buffer is flushed and
    // the other 9 go straight to the inner file. With 6 to write, the last 3 stay buffered.
    size_t first = total < capacity_ - count_ ? total : capacity_ - count_;
    memcpy(buffer_ + count_, in, first);
    count_ += first;
    if (count_ == capacity_ && !Flush()) return -1;
    size_t rest = total - first;
    if (rest == 0) return size;
    // A non-zero rest means the buffer was just filled and flushed, so count_ is 0 here.
    if (rest < capacity_ - count_) {
        memcpy(buffer_ + count_, in + first, rest);
        count_ += rest;
        return size;
    }
    int64_t direct = inner_->Write(in + first, static_cast<int64_t>(rest));
    if (direct < 0) return -1;
    return static_cast<int64_t>(first) + direct;
}

int64_t BufferedFile::Read(void* buffer, int64_t size) { return Ready() ? inner_->Read(buffer, size) : -1; }

int64_t BufferedFile::ReadAt(int64_t offset, void* buffer, int64_t size) {
    return Ready() ? inner_->ReadAt(offset, buffer, size) : -1;
}

int64_t BufferedFile::WriteAt(int64_t offset, const void* bytes, int64_t size) {
    return Ready() ? inner_->WriteAt(offset, bytes, size) : -1;
}

int BufferedFile::Sync() { return Ready() ? inner_->Sync() : -1; }

int BufferedFile::Truncate(int64_t length) { return Ready() ? inner_->Truncate(length) : -1; }

int64_t BufferedFile::Seek(int64_t offset, int whence) {
    if (!inner_->IsOpen()) return -1;
    // A pure position query needs no flush: inner position 100 with 20 bytes pending gives 120.
    if (whence == 1 && offset == 0) {
        int64_t position = inner_->Seek(0, 1);
        return position < 0 ? -1 : position + static_cast<int64_t>(count_);
    }
    if (!Flush()) return -1;
    return inner_->Seek(offset, whence);
}

int64_t BufferedFile::SeekEx(int64_t offset, int whence, void** address) {
    if (address != nullptr) *address = nullptr;
    if (!inner_->IsOpen()) return -1;
    if (whence == 1 && offset == 0) {
        int64_t position = inner_->Seek(0, 1);
        return position < 0 ? -1 : position + static_cast<int64_t>(count_);
    }
    if (!Flush()) return -1;
    return inner_->SeekEx(offset, whence, address);
}

int BufferedFile::IsEmpty() {
    if (!inner_->IsOpen()) return -1;
    // Pending bytes count as content even while the inner file has none.
    if (count_ != 0) return 0;
    return inner_->IsEmpty() != 0 ? 1 : 0;
}

int BufferedFile::AttachFd(int fd) {
    if (inner_->IsOpen() && Sync() != 0) return -1;
    return inner_->AttachFd(fd);
}
