// Reads every file of an archive, and of each file taken as an archive once more.
#include <cstddef>
#include <cstdint>
#include <string>

#include "streams.h"

namespace {
struct Bytes : mime::Stream {
    Bytes(const uint8_t* d, size_t n) : data(reinterpret_cast<const char*>(d)), size(n) {}
    const char* GetData() const override { return data; }
    size_t GetSize() const override { return size; }
    const char* GetPath() const override { return ""; }
    const char* data;
    size_t size;
};

// Volatile makes each read and write of the sink count as used, so the compiler cannot drop the
// reads that feed it.
volatile unsigned g_sink;

// The flag flips after each file, so one run covers both reading and skipping. A skipped file has
// size 0, and the nested pass then opens an empty stream.
void ReadAll(const mime::Stream& stream, int depth) {
    mime::Archive archive(stream, mime::ArchiveLimits{1u << 22, 1u << 24});
    std::string error;
    bool skip = false;
    while (mime::File* file = archive.NextFile(skip, &error)) {
        // Touching the last byte exercises the far end of the buffer; the size test keeps the
        // index from wrapping for an empty file.
        g_sink = g_sink + (file->GetSize() ? static_cast<unsigned char>(file->GetData()[file->GetSize() - 1]) : 0u);
        g_sink = g_sink + std::string(file->GetPath()).size();
        if (depth == 0) ReadAll(*file, 1);
        skip = !skip;
    }
    g_sink = g_sink + error.size();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes bytes(data, size);
    ReadAll(bytes, 0);
    return 0;
}
