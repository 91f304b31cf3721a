/*
 * Turns a squeezed container into the data of the single record inside it. A file opened by path
 * is first read whole into a ByteBuffer and then takes the same route as a buffer passed in
 * directly. The checks go from header to packed length, checksum, decoding, unscrambling and
 * record, and later steps rely on lengths that earlier ones proved. A refusal leaves one trace
 * record, running out of memory leaves none, and `out` changes only on success.
 */
#include "unpack.h"

#include <cstring>

#include "oxa/rtl/trace.h"
#include "squeeze_codec.h"

namespace bundleio {

namespace {

uint32_t Load32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

constexpr size_t kReadPiece = 16384;

UnpackResult Reject(oxa::ITracer* tracer, const char* text) {
    TraceText(tracer, oxa::trace_level::Error, text);
    return UnpackResult::kRejected;
}

}  // namespace

void TraceText(oxa::ITracer* tracer, int32_t level, const char* text, const char* tail) {
    oxa::TraceRecord record(tracer, level);
    // Stops before any text is formatted when the record is not wanted.
    if (!record.active()) return;
    oxa::TextFormatStream stream(record);
    stream << text;
    if (tail != nullptr) stream << tail;
}

UnpackResult UnpackSqueezedFile(ByteBuffer& input, ByteBuffer& out, oxa::ITracer* tracer) {
    const size_t size = input.size();
    if (size < squeeze::kHeaderSize) return Reject(tracer, "bndio\tSize of a file is less than required");
    const uint8_t* head = input.data();
    if (std::memcmp(head, squeeze::kMagic, 4) != 0) return Reject(tracer, "bndio\tSqueezed file's signature is wrong");
    if (Load32(head + 4) != squeeze::kVersion) {
        return Reject(tracer, "bndio\tFile has been squeezed by not supported version of squeeze");
    }
    const uint32_t original = Load32(head + 12);
    const uint32_t packed = Load32(head + 16);
    // The subtraction cannot wrap, since `size` is already known to cover the header; adding the
    // header size to `packed` instead could overflow where size_t has 32 bits.
    if (packed > size - squeeze::kHeaderSize) {
        return Reject(tracer, "bndio\tFile size is less than dwCompressedSize value");
    }
    input.Shorten(squeeze::kHeaderSize + packed);
    const uint8_t* code = input.data() + squeeze::kHeaderSize;
    if (squeeze::Crc32(code, packed) != Load32(head + 20)) return Reject(tracer, "bndio\tCRC check failed");

    // A size the code cannot produce would be refused by the decoder anyway; refusing it here
    // keeps a forged header from claiming gigabytes.
    if (!squeeze::UnpackedLengthPossible(original, packed)) {
        return Reject(tracer, "bndio\tDecoded length not equal to dwOriginalSize");
    }
    ByteBuffer output;
    if (!output.Resize(original)) return UnpackResult::kNoMemory;
    if (!squeeze::Unpack(code, packed, output.data(), original)) {
        return Reject(tracer, "bndio\tDecoded length not equal to dwOriginalSize");
    }
    squeeze::Scramble(output.data(), original);

    if (original < squeeze::kEntryHeadSize) return Reject(tracer, "bndio\tFile size is less than file header");
    const uint8_t* record = output.data();
    if (std::memcmp(record, squeeze::kEntryMagic, 4) != 0) {
        return Reject(tracer, "bndio\tFile is broken: signature is wrong");
    }
    // Held in 64 bits so the sum below cannot wrap. In 32 bits, a data size of 0xffffffff with a
    // name one byte too long would come out equal to `original`, and the move would run far past
    // the buffer.
    const uint64_t data_size = Load32(record + 4);
    const uint64_t name_length = Load32(record + 8);
    if (squeeze::kEntryHeadSize + name_length + data_size != original) {
        return Reject(tracer, "bndio\tBundle IO with more than one file are not supported (or current IO is corrupted)");
    }
    // Slides the data over the head and name, so no second buffer is needed; source and target may
    // overlap, which memcpy does not allow.
    std::memmove(output.data(), output.data() + squeeze::kEntryHeadSize + name_length, data_size);
    output.Shorten(data_size);
    out.TakeOver(output);
    return UnpackResult::kUnpacked;
}

bool ReadStdioFile(std::FILE* file, ByteBuffer& bytes) {
    uint8_t piece[kReadPiece];
    for (;;) {
        const size_t got = std::fread(piece, 1, sizeof piece, file);
        if (got == 0) return true;
        if (!bytes.Append(piece, got)) return false;
    }
}

UnpackResult OpenPackedFileStdio(const char* path, ByteBuffer& out, oxa::ITracer* tracer) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        TraceText(tracer, oxa::trace_level::Warning, "bndio\tfailed to open via fopen file ", path);
        return UnpackResult::kRejected;
    }
    ByteBuffer bytes;
    const bool read = ReadStdioFile(file, bytes);
    // Closed before the result is looked at, so the file is released when memory runs out as well.
    std::fclose(file);
    if (!read) return UnpackResult::kNoMemory;
    return UnpackSqueezedFile(bytes, out, tracer);
}

}  // namespace bundleio
