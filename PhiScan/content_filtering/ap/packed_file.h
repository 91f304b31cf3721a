#pragma once

// The checksummed container every anti-phishing database arrives in. It holds nothing of the file
// but the header positions: entries are looked up by streaming through their headers, and each
// entry's data is checked against its CRC-32 every time it is opened.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readable.h"

namespace ap {

class PackedFile : public FileSystemI {
public:
    struct EntryHeader {
        uint64_t size = 0;
        uint64_t offset = 0;
        uint32_t crc = 0;
        uint16_t name_length = 0;
        std::string name;
    };

    // The file is positioned at the container's first byte. Throws ap::Error on a damaged one.
    static std::shared_ptr<FileSystemI> Open(std::shared_ptr<FileIO> file);

    std::shared_ptr<ReadableFileI> OpenEntry(const std::string& name) override;
    void ForEachEntry(const std::function<void(const std::string&)>& callback) override;

    // CRC-32 (as zlib's) of the next n bytes; the position is left where it was.
    static uint32_t ComputeCrc32(FileIO& file, uint64_t n);

    class ReadableImpl;

private:
    PackedFile(std::shared_ptr<FileIO> file, std::vector<uint32_t> headers);
    EntryHeader ReadHeader(uint32_t position);

    std::shared_ptr<FileIO> file_;
    std::vector<uint32_t> headers_;  // absolute header positions
};

}  // namespace ap
