#pragma once

// Squeezed files: one file holding named files, packed by the squeeze codec. The reader works in
// memory or into a folder, the replace-by-rename extraction swaps an engine library in, and the
// packer writes new squeezed files. Failures go to a tracer.

#include <cstddef>
#include <cstdint>

#include "DIdavo/SqueezeEntry.h"
#include "DIdavo/VEXAllocator.h"

namespace vex_sqz {

class TTracer {
public:
    virtual ~TTracer() = default;
    virtual void Trace(const char* format, ...) = 0;
};

// Writes each message to the engine log at error level, as text.
class VEXSqueezeTracer final : public TTracer {
public:
    void Trace(const char* format, ...) override;
};

// "Error: ", the message and a line feed on standard error; standard output may be the mail
// server's protocol channel.
class PrintfTracer final : public TTracer {
public:
    void Trace(const char* format, ...) override;
};

// Asked before an entry is written to a folder; false skips it.
class TEntryFilter {
public:
    virtual ~TEntryFilter() = default;
    virtual bool Accept(const char* name, uint64_t length) = 0;
};

// 0, or 1 after reporting through the tracer (which may be null).
int unsqueeze_file(const VEXAllocator* allocator, const char* path, SharedEStringArray& entries, TTracer* tracer);
// Throws VEXErrorException (3) when memory for the unpacked bytes or an entry runs out.
int unsqueeze_archive(const VEXAllocator* allocator, const char* file_name, const uint8_t* bytes, size_t size,
                      SharedEStringArray& entries, TTracer* tracer);
// With a name, every entry is written under it (meant for single-file archives).
int unsqueeze_to_directory(const VEXAllocator* allocator, const char* path, const char* folder, const char* name,
                           TTracer* tracer, TEntryFilter* filter);
// Extracts a library over folder/file_name by rename; 0, or throws VEXErrorException: 1 for a
// missing argument, 5 when extraction, removal or rename fails.
int unsqueeze_via_remove_rename(const VEXAllocator* allocator, const char* path, const char* folder,
                                const char* file_name, TTracer* tracer);

int squeeze_buffer_to_file(const VEXAllocator* allocator, const void* bytes, size_t size, const char* output,
                           TTracer* tracer);
// Each entry is named by what follows the last '\' or '/' of its path.
int squeeze_files_to_file(const VEXAllocator* allocator, const char* const* paths, size_t count, const char* output,
                          TTracer* tracer);

}  // namespace vex_sqz
