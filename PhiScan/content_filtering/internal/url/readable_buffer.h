#pragma once

// A readable over memory it borrows: the owner keeps the bytes alive longer than the buffer.

#include <cstdint>

#include "ap/readable.h"

namespace util {

class ReadableBuffer : public ap::ReadableFileI {
public:
    // ap::Error "ReadableBuffer: inited with nullptr" for null data; a negative size reads as 0.
    ReadableBuffer(const void* data, int32_t size);

    // -1 for an offset that is negative or not below the size; the position stays then.
    int64_t file_seek(int64_t offset) override;
    uint64_t file_size() override { return static_cast<uint64_t>(size_); }
    int64_t file_read(void* buffer, uint64_t n) override;

private:
    const unsigned char* data_;
    int32_t size_;
    int32_t position_ = 0;
};

}  // namespace util
