/*
 * Reads a block with one seek and one read; -1 is tested first, or it would pass for a short read.
 */
#include "um/input_stream.h"

#include "um/error.h"

namespace um::db {

void ReadExactly(InputStreamI& stream, uint32_t offset, void* buffer, uint32_t size) {
    stream.Seek(offset);
    const int64_t read = stream.Read(buffer, size);
    if (read == -1) throw intl::FileIOError(1);
    if (read != static_cast<int64_t>(size)) throw intl::FileIOError(2);
}

}  // namespace um::db
