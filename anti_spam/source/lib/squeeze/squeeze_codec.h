#pragma once

// The squeezed-file format: header, scramble, CRC-32, the LZ77 code and the entry stream.
// Every reader and the packer of the system use this one codec, so the format lives only here.

#include <cstddef>
#include <cstdint>

namespace squeeze {

inline constexpr uint8_t kMagic[4] = {'S', 'Q', 'Z', 'E'};
inline constexpr uint8_t kEntryMagic[4] = {'F', 'I', 'L', 'E'};
inline constexpr uint32_t kVersion = 1;
inline constexpr size_t kHeaderSize = 24;
inline constexpr size_t kEntryHeadSize = 12;

// This system's own scramble byte: squeezed files made elsewhere, with another byte, do not read.
inline constexpr uint8_t kScrambleByte = 0xA7;

struct Header {
    uint32_t version = kVersion;
    uint32_t header_length = kHeaderSize;
    uint32_t unpacked_length = 0;
    uint32_t packed_length = 0;
    uint32_t checksum = 0;
};

enum class HeaderStatus {
    kOk,
    kNotSqueezed,   // shorter than a header, or another magic
    kBadVersion,
    kBroken,        // packed bytes missing, or more unpacked bytes than they can produce
    kBadChecksum,
};

// Checks a whole squeezed file in memory, in the order its readers report failures.
HeaderStatus ReadHeader(const uint8_t* file, size_t size, Header* header);
void WriteHeader(const Header& header, uint8_t out[kHeaderSize]);

// Whether `packed` bytes of code can produce `unpacked` bytes: one code yields at most 256 bytes
// for 3 packed bytes, so a larger claim is refused before anything is allocated for it.
bool UnpackedLengthPossible(uint64_t unpacked, uint64_t packed);

// zlib's CRC-32 (the ISO-HDLC one).
uint32_t Crc32(const uint8_t* bytes, size_t size, uint32_t crc = 0);
void Scramble(uint8_t* bytes, size_t size);

// Unpacks into exactly `size` bytes; false when the code runs short, overruns, reaches before the
// start of the output or past the packed bytes.
bool Unpack(const uint8_t* packed, size_t packed_size, uint8_t* out, size_t size);

struct EntryView {
    const uint8_t* name = nullptr;
    uint32_t name_length = 0;
    const uint8_t* data = nullptr;
    uint32_t data_length = 0;
};

enum class EntryStatus { kEntry, kEnd, kBroken };

// The entry at *offset of an unscrambled entry stream; advances *offset past it.
EntryStatus NextEntry(const uint8_t* stream, size_t size, size_t* offset, EntryView* entry);
void WriteEntryHead(uint32_t data_length, uint32_t name_length, uint8_t out[kEntryHeadSize]);

class PackSink {
public:
    virtual bool Write(const uint8_t* bytes, size_t size) = 0;

protected:
    ~PackSink() = default;
};

// The greedy LZ77 packer; false when the sink fails.
bool Pack(const uint8_t* input, size_t size, PackSink& sink);

}  // namespace squeeze
