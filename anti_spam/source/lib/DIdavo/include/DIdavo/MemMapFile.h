#pragma once

#include <stddef.h>

#include "DIdavo/SimpleFile.h"

// A SimpleFile that also maps its file (MAP_SHARED, writable unless opened read-only), or, with no
// descriptor, an anonymous shared mapping that MapCopy fills. Without a descriptor Read, Write and
// Seek work on the mapped content; with one they work on the file. SeekEx hands out an address
// only inside the mapped content, never in the slack after it.
class MemMapFile : public SimpleFile {
public:
    MemMapFile() = default;
    ~MemMapFile() override;

    // Opens with mode 0644 (the mode given is ignored) and maps the whole file; a failed mapping
    // leaves the file open and unmapped.
    int Open(const char* path, int flags, int mode) override;
    int Close() override;
    int64_t Read(void* buffer, int64_t size) override;
    int64_t Write(const void* bytes, int64_t size) override;
    int64_t Seek(int64_t offset, int whence) override;
    int64_t SeekEx(int64_t offset, int whence, void** address) override;
    bool IsOpen() override { return map_ != nullptr || fd_ != -1; }
    int IsEmpty() override;

    // Maps pagesize * (length / pagesize + 1) bytes, so there is always slack after the content;
    // length 0 takes the file's size. Null on failure, with nothing mapped.
    virtual void* Map(size_t length);
    // Map, then copy the bytes to the start; they become the content.
    virtual void* MapCopy(const void* bytes, size_t length);
    virtual void* GetAddress() { return map_; }
    // Negative when nothing is mapped, else the munmap result.
    virtual int Unmap();

    size_t MappedLength() const { return map_length_; }

private:
    // The bytes of the mapping that stand for content: what SeekEx may point into.
    int64_t ContentBound() const { return fd_ != -1 ? mapped_content_ : content_size_; }

    void* map_ = nullptr;
    size_t map_length_ = 0;
    int64_t position_ = 0;
    int64_t content_size_ = 0;   // without a descriptor
    int64_t mapped_content_ = 0; // with one: the file bytes the mapping covers
};
