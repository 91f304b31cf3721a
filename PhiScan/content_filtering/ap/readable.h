#pragma once

// The byte sources of the checking library. Readers report the end of data with a read of 0 and a
// refused seek with -1; adapters over host objects may throw instead.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ap {

class ReadableFileI {
public:
    // Absolute offset; the new position or -1.
    virtual int64_t file_seek(int64_t offset) = 0;
    virtual uint64_t file_size() = 0;
    // The bytes read from the position, which advances by them; 0 at the end.
    virtual int64_t file_read(void* buffer, uint64_t n) = 0;
    virtual ~ReadableFileI() = default;
};

// A random-access file with its own position.
class FileIO : public virtual ReadableFileI {
public:
    virtual void open_for_reading(const std::string& path) = 0;
    virtual int64_t file_write(const void* buffer, uint64_t n) = 0;
    virtual int64_t file_tell() = 0;
    virtual void file_truncate(uint64_t size) = 0;
    // An independent file over the same data, positioned at 0.
    virtual std::shared_ptr<FileIO> file_clone() = 0;
};

// A store of named entries; names are exact byte strings.
class FileSystemI {
public:
    // Null when there is no entry of that name.
    virtual std::shared_ptr<ReadableFileI> OpenEntry(const std::string& name) = 0;
    virtual void ForEachEntry(const std::function<void(const std::string&)>& callback) = 0;
    virtual ~FileSystemI() = default;
};

}  // namespace ap
