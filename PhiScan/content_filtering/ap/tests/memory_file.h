#pragma once

// An ap::FileIO over bytes in memory, as a plain file behaves: reads come up short at the end and
// seeks beyond it are refused. Clones share the bytes and keep their own positions.

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "ap/readable.h"

namespace aptest {

class MemoryFile : public ap::FileIO {
public:
    explicit MemoryFile(std::string bytes) : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}
    explicit MemoryFile(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}

    int64_t file_seek(int64_t offset) override {
        if (offset < 0 || static_cast<uint64_t>(offset) > bytes_->size()) return -1;
        position_ = static_cast<uint64_t>(offset);
        return offset;
    }
    uint64_t file_size() override { return bytes_->size(); }
    int64_t file_read(void* buffer, uint64_t n) override {
        const uint64_t m = std::min<uint64_t>(n, bytes_->size() - std::min<uint64_t>(position_, bytes_->size()));
        if (m) std::memcpy(buffer, bytes_->data() + position_, m);
        position_ += m;
        return static_cast<int64_t>(m);
    }
    void open_for_reading(const std::string&) override { throw std::runtime_error("MemoryFile::open_for_reading"); }
    int64_t file_write(const void*, uint64_t) override { throw std::runtime_error("MemoryFile::file_write"); }
    int64_t file_tell() override { return static_cast<int64_t>(position_); }
    void file_truncate(uint64_t) override { throw std::runtime_error("MemoryFile::file_truncate"); }
    std::shared_ptr<ap::FileIO> file_clone() override { return std::make_shared<MemoryFile>(bytes_); }

private:
    std::shared_ptr<const std::string> bytes_;
    uint64_t position_ = 0;
};

}  // namespace aptest
