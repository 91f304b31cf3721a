/*
 * Wraps an entry reader for loaders in two ways. ReadableWTell passes calls on and tracks the
 * position, which the stream device built by OpenReadableStream needs for seeks relative to the
 * current place. SafeBufferedReader instead serves reads of any size from a buffer that Fill loads
 * from the readable.
 */
#include "readers.h"

#include <algorithm>
#include <cstring>

#include "error.h"

namespace ap {

ReadableWTell::ReadableWTell(std::shared_ptr<ReadableFileI> readable) : readable_(std::move(readable)) {
    if (!readable_) ThrowError("null readable for tell");
    position_ = readable_->file_seek(0);
}

int64_t ReadableWTell::file_seek(int64_t offset) {
    position_ = readable_->file_seek(offset);
    return position_;
}

int64_t ReadableWTell::file_read(void* buffer, uint64_t n) {
    const int64_t r = readable_->file_read(buffer, n);
    // An end or a failure leaves the position alone. It stays right only while nobody else moves
    // the wrapped readable.
    if (r > 0) position_ += r;
    return r;
}

SafeBufferedReader::SafeBufferedReader(std::shared_ptr<ReadableFileI> readable, uint32_t buffer_size)
    : readable_(std::move(readable)), buffer_(std::make_shared<Buffer>(buffer_size)) {
    if (!readable_) ThrowError("null readable file");
}

// Read calls this with an empty buffer and offset_ at 0, so the whole capacity is free to fill.
void SafeBufferedReader::Fill() {
    Buffer& b = *buffer_;
    const int64_t r = readable_->file_read(b.data_.get() + b.offset_, b.capacity_ - b.offset_ - b.available_);
    if (r > 0) b.available_ += static_cast<uint32_t>(r);
}

uint64_t SafeBufferedReader::Read(void* destination, uint64_t n) {
    Buffer& b = *buffer_;
    auto* out = static_cast<unsigned char*>(destination);
    uint64_t total = 0;
    for (;;) {
        if (b.available_ == 0) {
            Fill();
            if (b.available_ == 0) return total;
        }
        if (b.available_ >= n) {
            if (n) std::memcpy(out, b.data_.get() + b.offset_, n);
            b.offset_ += static_cast<uint32_t>(n);
            b.available_ -= static_cast<uint32_t>(n);
            if (b.available_ == 0) b.offset_ = 0;
            return total + n;
        }
        // The request exceeds what is buffered: take it all and go round again. With a 4-byte
        // buffer, a read of 10 copies 4, 4 and 2, and leaves 2 bytes for the next call.
        std::memcpy(out, b.data_.get() + b.offset_, b.available_);
        out += b.available_;
        n -= b.available_;
        total += b.available_;
        b.offset_ = 0;
        b.available_ = 0;
    }
}

std::unique_ptr<ReadableStream> OpenReadableStream(std::shared_ptr<ReadableFileI> readable) {
    auto device = ReadableDevice_Tmpl<char>(std::make_shared<ReadableWTell>(std::move(readable)));
    return std::make_unique<ReadableStream>(device, kReadableStreamBuffer, kReadableStreamPutback);
}

}  // namespace ap
