#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DIdavo/VEXAllocator.h"
#include "archive_limits.h"
#include "plugin/INonCopyable.h"

struct archive;

namespace mime {

// Bytes the rule scripts can look at: an attachment's decoded body or a file read out of an archive.
class Stream : public INonCopyable {
public:
    virtual const char* GetData() const = 0;
    virtual size_t GetSize() const = 0;
    virtual const char* GetPath() const = 0;
};

// The decoded body of a content entity; the bytes belong to the MIME entity.
class Attachment : public Stream {
public:
    Attachment(const char* body, size_t length, const char* file_name);
    const char* GetData() const override { return body_; }
    size_t GetSize() const override { return length_; }
    const char* GetPath() const override { return file_name_.c_str(); }

private:
    const char* body_;
    size_t length_;
    std::string file_name_;
};

// Member bytes in the host allocator, so the host sees and bounds what archives expand to. Grows
// by reallocation: a growing member never holds two copies at once. A refusal throws
// std::bad_alloc.
class FileBytes {
public:
    explicit FileBytes(const VEXAllocator* allocator) : allocator_(allocator) {}
    FileBytes(FileBytes&& other) noexcept;
    FileBytes& operator=(FileBytes&&) = delete;
    ~FileBytes() { VEXFree(allocator_, data_); }

    void Reserve(size_t capacity);
    // Grows to at most limit bytes of room when it must grow.
    void Append(const char* bytes, size_t n, size_t limit);
    void ShrinkToFit();
    const char* data() const { return data_ ? data_ : ""; }
    size_t size() const { return size_; }

private:
    const VEXAllocator* allocator_;
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// One regular file taken out of an archive, owning its bytes.
class File : public Stream {
public:
    File(FileBytes data, std::string path) : data_(std::move(data)), path_(std::move(path)) {}
    const char* GetData() const override { return data_.data(); }
    size_t GetSize() const override { return data_.size(); }
    const char* GetPath() const override { return path_.c_str(); }

private:
    FileBytes data_;
    std::string path_;
};

// Archives come in mail from anyone, so how much a member may expand to is bounded.
struct ArchiveLimits {
    uint64_t max_member_bytes = kMaxArchiveMemberBytes;
    uint64_t max_total_bytes = kMaxArchiveTotalBytes;
};

// Reads an archive held in memory and hands out its regular files one by one. The stream must
// outlive the archive; files handed out stay valid until the archive is destroyed.
class Archive : public INonCopyable {
public:
    explicit Archive(const Stream& stream, const ArchiveLimits& limits = ArchiveLimits(),
                     const VEXAllocator* allocator = vex_get_allocator());
    ~Archive() override;

    // The next regular file, or null at the end or on an error (the error text then goes to
    // error_out when given). After null the archive gives null for good.
    File* NextFile(bool skip_data, std::string* error_out = nullptr);
    const std::string& GetLastError() const { return error_; }
    size_t GetFileCount() const { return files_.size(); }

private:
    File* Fail(std::string text, std::string* error_out);

    std::string error_;
    std::shared_ptr<struct archive> handle_;
    std::vector<std::shared_ptr<File>> files_;
    ArchiveLimits limits_;
    const VEXAllocator* allocator_;
    uint64_t total_bytes_ = 0;
};

// Wide path to UTF-8; empty when a code point lies beyond U+10FFFF.
std::string WidePathToUtf8(const wchar_t* path);

}  // namespace mime
