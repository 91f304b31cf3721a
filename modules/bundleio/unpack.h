#pragma once

// The reader of packed base files: a squeezed container holding exactly one "FILE" record.

#include <cstdio>

#include "byte_buffer.h"
#include "oxa/rtl/object.h"

namespace bundleio {

enum class UnpackResult {
    kUnpacked = 0,  // `out` holds the file's data
    kRejected = 1,  // one error record traced
    kNoMemory,      // the output could not be allocated
};

// Checks, decodes and unscrambles `input`; on success `out` takes the record's data. The input may
// be shortened to the header and its packed bytes. `tracer` may be null.
UnpackResult UnpackSqueezedFile(ByteBuffer& input, ByteBuffer& out, oxa::ITracer* tracer);

// Appends everything up to the end of `file` (or a read error) to `bytes`; false when memory runs out.
bool ReadStdioFile(std::FILE* file, ByteBuffer& bytes);

// Reads the file at `path` (locale multibyte) and unpacks it. A file that does not open is
// kRejected with one warning record.
UnpackResult OpenPackedFileStdio(const char* path, ByteBuffer& out, oxa::ITracer* tracer);

// One record of `text` at `level`, when the tracer takes it.
void TraceText(oxa::ITracer* tracer, int32_t level, const char* text, const char* tail = nullptr);

}  // namespace bundleio
