#pragma once

// How the library reads a base file. Trust: the bytes behind the stream come from a base update
// and are hostile; every loader compares what it reads with what the header and Size() allow.

#include <cstdint>
#include <memory>
#include <vector>

namespace um::db {

class InputStreamI {
public:
    // Moves to an absolute byte offset.
    virtual void Seek(uint32_t offset) = 0;
    virtual uint32_t Size() = 0;
    // Reads up to count bytes at the current position: the number read, or -1 on failure.
    virtual int64_t Read(void* buffer, uint32_t count) = 0;
    virtual ~InputStreamI() = default;
};

// One section of a base file; for the hash sections count is size / 8.
struct Section {
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t count = 0;
};

// Seek(offset) and one Read of size bytes into buffer: FileIOError 1 when the read fails, 2 when
// it comes back with another count.
void ReadExactly(InputStreamI& stream, uint32_t offset, void* buffer, uint32_t size);

}  // namespace um::db
