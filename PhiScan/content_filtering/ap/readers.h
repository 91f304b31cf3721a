#pragma once

// Small wrappers over an entry reader: a remembered position, a read buffer, and a standard
// character stream for the loaders that read text.

#include <cstdint>
#include <ios>
#include <memory>

#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/positioning.hpp>
#include <boost/iostreams/stream.hpp>

#include "readable.h"

namespace ap {

class ReadableWTell : public ReadableFileI {
public:
    // Seeks the readable to 0; ap::Error "null readable for tell" without one.
    explicit ReadableWTell(std::shared_ptr<ReadableFileI> readable);

    // The result is remembered as the position, a refusal (-1) too.
    int64_t file_seek(int64_t offset) override;
    uint64_t file_size() override { return readable_->file_size(); }
    int64_t file_read(void* buffer, uint64_t n) override;
    int64_t tell() const { return position_; }

private:
    std::shared_ptr<ReadableFileI> readable_;
    int64_t position_;
};

// Copies share one buffer and one readable. A failed read ends the copying like the end does.
class SafeBufferedReader {
public:
    class Buffer {
    public:
        explicit Buffer(uint32_t capacity) : data_(new unsigned char[capacity]), capacity_(capacity) {}
        std::unique_ptr<unsigned char[]> data_;
        uint32_t capacity_;
        uint32_t available_ = 0;
        uint32_t offset_ = 0;
    };

    // ap::Error "null readable file" without a readable.
    SafeBufferedReader(std::shared_ptr<ReadableFileI> readable, uint32_t buffer_size);

    uint64_t Read(void* destination, uint64_t n);

private:
    void Fill();

    std::shared_ptr<ReadableFileI> readable_;
    std::shared_ptr<Buffer> buffer_;
};

// A seekable character source over a readable, for a buffered standard stream.
template <typename Ch>
class ReadableDevice_Tmpl {
public:
    using char_type = Ch;
    struct category : boost::iostreams::input_seekable, boost::iostreams::device_tag {};

    explicit ReadableDevice_Tmpl(std::shared_ptr<ReadableWTell> readable) : readable_(std::move(readable)) {}

    std::streamsize read(char_type* s, std::streamsize n) {
        const int64_t r = readable_->file_read(s, static_cast<uint64_t>(n) * sizeof(char_type));
        return r > 0 ? static_cast<std::streamsize>(r / static_cast<int64_t>(sizeof(char_type))) : -1;
    }

    std::streampos seek(boost::iostreams::stream_offset offset, std::ios_base::seekdir way) {
        int64_t target = offset * static_cast<int64_t>(sizeof(char_type));
        if (way == std::ios_base::cur) target += readable_->tell();
        if (way == std::ios_base::end) target += static_cast<int64_t>(readable_->file_size());
        const int64_t r = readable_->file_seek(target);
        return r < 0 ? std::streampos(-1) : std::streampos(r / static_cast<int64_t>(sizeof(char_type)));
    }

private:
    std::shared_ptr<ReadableWTell> readable_;
};

using ReadableStream = boost::iostreams::stream<ReadableDevice_Tmpl<char>>;

constexpr std::streamsize kReadableStreamBuffer = 4096;
constexpr std::streamsize kReadableStreamPutback = 4;

// A text stream over a readable, from its first byte.
std::unique_ptr<ReadableStream> OpenReadableStream(std::shared_ptr<ReadableFileI> readable);

}  // namespace ap
