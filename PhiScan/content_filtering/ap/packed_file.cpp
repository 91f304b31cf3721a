/*
 * Opens a container and hands out readers for its entries. The layout is 3 ignored bytes, a 4-byte
 * length, a 4-byte CRC, a 4-byte count and that many 4-byte header positions. Open checks the CRC
 * and keeps the positions; OpenEntry reads the headers one by one until a name matches, checks
 * that entry's data and returns a reader over a clone of the file. Lookups move the position of
 * the one shared file without a lock, so they must not overlap.
 */
#include "packed_file.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "error.h"

namespace ap {

namespace {

constexpr char kReadFailed[] = "Failed to read type";
constexpr uint64_t kCrcChunk = 4096;
// Table entries read per call, so the table grows only as far as the file really holds it.
constexpr uint32_t kTableChunk = 1024;

uint32_t LittleEndian(const unsigned char* p, size_t n) {
    uint32_t v = 0;
    for (size_t i = n; i-- > 0;) v = (v << 8) | p[i];
    return v;
}

// Assembles the value byte by byte, lowest first, so the host's byte order does not matter: the
// bytes 34 12 (hex) give 0x1234. A short read throws.
template <typename T>
T ReadField(FileIO& file) {
    unsigned char bytes[sizeof(T)];
    if (file.file_read(bytes, sizeof(T)) < static_cast<int64_t>(sizeof(T))) ThrowError(kReadFailed);
    T v = 0;
    for (size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | bytes[i]);
    return v;
}

}  // namespace

// One entry's data over its own duplicate of the container's file; it never refers back to the
// container, so it outlives it.
class PackedFile::ReadableImpl : public ReadableFileI {
public:
    ReadableImpl(uint64_t size, uint64_t base, std::shared_ptr<FileIO> file)
        : size_(size), base_(base), file_(std::move(file)) {}

    int64_t file_seek(int64_t offset) override {
        // The cast turns a negative offset into a huge one, so this test refuses it too. In an
        // entry of 100 bytes, 0 to 99 are accepted and 100 is not.
        if (static_cast<uint64_t>(offset) >= size_) return -1;
        const int64_t r = file_->file_seek(static_cast<int64_t>(base_ + offset));
        if (r < 0) return -1;
        position_ = static_cast<uint64_t>(r) - base_;
        return static_cast<int64_t>(position_);
    }
    uint64_t file_size() override { return size_; }
    int64_t file_read(void* buffer, uint64_t n) override {
        if (n == 0 || position_ >= size_) return 0;
        // Keeps a read inside the entry: at position 90 of 100, a request for 50 bytes gets 10.
        const uint64_t m = std::min(n, size_ - position_);
        file_->file_seek(static_cast<int64_t>(base_ + position_));
        const int64_t r = file_->file_read(buffer, m);
        if (r > 0) position_ += static_cast<uint64_t>(r);
        return r;
    }

private:
    uint64_t size_;
    uint64_t base_;
    uint64_t position_ = 0;
    std::shared_ptr<FileIO> file_;
};

uint32_t PackedFile::ComputeCrc32(FileIO& file, uint64_t n) {
    const int64_t start = file.file_tell();
    unsigned char chunk[kCrcChunk];
    uLong crc = crc32(0L, Z_NULL, 0);
    while (n > 0) {
        // A file that ends early ends the loop, and the result covers just the bytes read; the
        // callers' comparison has to catch that.
        const int64_t r = file.file_read(chunk, std::min(n, kCrcChunk));
        if (r <= 0) break;
        crc = crc32(crc, chunk, static_cast<uInt>(r));
        n -= static_cast<uint64_t>(r);
    }
    file.file_seek(start);
    return static_cast<uint32_t>(crc);
}

PackedFile::PackedFile(std::shared_ptr<FileIO> file, std::vector<uint32_t> headers)
    : file_(std::move(file)), headers_(std::move(headers)) {}

std::shared_ptr<FileSystemI> PackedFile::Open(std::shared_ptr<FileIO> file) {
    unsigned char lead[3];
    file->file_read(lead, sizeof lead);  // whatever producers put there is ignored
    const uint32_t length = ReadField<uint32_t>(*file);
    const uint32_t control = ReadField<uint32_t>(*file);
    // The length counts from the container's first byte, and 3 + 4 + 4 = 11 bytes are already
    // read. The CRC covers the rest, starting with the count, which can be read next because
    // ComputeCrc32 puts the position back.
    if (ComputeCrc32(*file, static_cast<uint32_t>(length - 11)) != control) ThrowError("Control summ is invalid");
    const uint32_t count = ReadField<uint32_t>(*file);
    // A count the container cannot hold is refused before it sizes anything.
    const uint32_t most = length < 15 ? 0 : (length - 15) / 4;
    // Besides those 11 bytes the count itself takes 4: a length of 115 leaves room for (115 - 15)
    // / 4 = 25 positions, so a count of 26 throws.
    if (count > most) ThrowError(kReadFailed);
    std::vector<uint32_t> headers;
    unsigned char raw[kTableChunk * 4];
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = std::min(count - done, kTableChunk);
        if (file->file_read(raw, uint64_t{n} * 4) != int64_t{n} * 4) ThrowError(kReadFailed);
        for (uint32_t i = 0; i < n; ++i) headers.push_back(LittleEndian(raw + 4 * i, 4));
        done += n;
    }
    const uint32_t table_end = static_cast<uint32_t>(file->file_tell());
    // Stored positions are relative to the end of the table. In a container at file offset 0 with
    // two entries the table ends at 15 + 8 = 23, so a stored 0 becomes 23.
    for (uint32_t& position : headers) position += table_end;
    return std::shared_ptr<FileSystemI>(new PackedFile(std::move(file), std::move(headers)));
}

PackedFile::EntryHeader PackedFile::ReadHeader(uint32_t position) {
    const int64_t back = file_->file_tell();
    // A header the file cannot be positioned at is as unreadable as a short one.
    if (file_->file_seek(position) != int64_t{position}) ThrowError(kReadFailed);
    EntryHeader header;
    header.size = ReadField<uint64_t>(*file_);
    header.offset = ReadField<uint64_t>(*file_);
    header.crc = ReadField<uint32_t>(*file_);
    header.name_length = ReadField<uint16_t>(*file_);
    header.name.assign(header.name_length, '\0');
    if (header.name_length) file_->file_read(header.name.data(), header.name_length);  // short: zeros stay
    file_->file_seek(back);
    return header;
}

std::shared_ptr<ReadableFileI> PackedFile::OpenEntry(const std::string& name) {
    EntryHeader found;
    for (uint32_t position : headers_) {
        EntryHeader header = ReadHeader(position);
        if (header.name == name) {
            found = std::move(header);
            break;
        }
    }
    // An entry of size 0 gives null, just like a name that is not found. Of entries with the same
    // name, the first in the table wins.
    if (found.size == 0) return nullptr;
    // The clone has its own position, so reading an entry neither disturbs later lookups nor other
    // readers.
    std::shared_ptr<FileIO> duplicate = file_->file_clone();
    auto reader = std::make_shared<ReadableImpl>(found.size, found.offset, duplicate);
    // A refused seek (-1) is a failure too: the data could not be reached.
    if (duplicate->file_seek(static_cast<int64_t>(found.offset)) != static_cast<int64_t>(found.offset)) {
        ThrowError("Failed to create ReadableFile");
    }
    if (ComputeCrc32(*duplicate, found.size) != found.crc) ThrowError("Failed to create ReadableFile crc error");
    return reader;
}

void PackedFile::ForEachEntry(const std::function<void(const std::string&)>& callback) {
    for (uint32_t position : headers_) callback(ReadHeader(position).name);
}

}  // namespace ap
