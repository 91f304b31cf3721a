/*
 * Gives the linguistics tests their surroundings: storage in a temporary file, a recording
 * allocator, a registered code-page interface, and helpers that run Python or print bytes. Base
 * holds one storage handle at a time, and Reopen replaces it, so a pointer taken earlier from
 * get() must not be used afterwards. Storage set-up failures are thrown as std::runtime_error.
 */
#include "ling_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace lingtest {

// path_ is made from dir_, which works because dir_ is declared, and so constructed, before it.
Base::Base(const VEXAllocator* allocator) : allocator_(allocator), path_((dir_ / "base.fs").string()) {
    fs_ = fstorage_create(allocator_);
    if (fs_ == nullptr ||
        fstorage_connect(fs_, path_.c_str(), O_RDWR | O_CREAT, 0644, FSTORAGE_MODE_WRITE, nullptr) != 0) {
        throw std::runtime_error("cannot create a storage");
    }
}

Base::~Base() { fstorage_destroy(fs_); }

fstorage* Base::Reopen(bool append) {
    // Pass false when the content has already been written by other means, as after
    // CLingProc::Save; pass true after plain Put calls.
    if (append && fstorage_append(fs_) != 0) {
        throw std::runtime_error("cannot append");
    }
    fstorage_destroy(fs_);
    fs_ = fstorage_create(allocator_);
    if (fstorage_connect(fs_, path_.c_str(), O_RDONLY, 0, FSTORAGE_MODE_READ, nullptr) != 0) {
        throw std::runtime_error("cannot reopen");
    }
    return fs_;
}

void Base::Put(uint32_t id, const std::string& bytes) {
    fstorage_section* section = fstorage_get_section(fs_, id);
    if (section == nullptr || fstorage_section_set_data(section, bytes.data(), bytes.size()) != 0) {
        throw std::runtime_error("cannot put a section");
    }
}

std::string Base::Get(uint32_t id) {
    fstorage_section* section = fstorage_find_section(fs_, id);
    if (section == nullptr || fstorage_section_load(section) != 0) {
        // A marker instead of an exception lets a test compare for absence directly.
        return "<missing>";
    }
    const auto* data = static_cast<const char*>(fstorage_section_get_data(section));
    // Copies the bytes, so the result stays valid after Reopen or another Put.
    return std::string(data, static_cast<size_t>(fstorage_section_get_size(section)));
}

LargestRequest::LargestRequest() {
    record_.alloc = [](void* user, size_t size) -> void* {
        auto* self = static_cast<LargestRequest*>(user);
        self->largest_ = size > self->largest_ ? size : self->largest_;
        return std::malloc(size);
    };
    record_.realloc = [](void* user, void* block, size_t size) -> void* {
        auto* self = static_cast<LargestRequest*>(user);
        self->largest_ = size > self->largest_ ? size : self->largest_;
        return std::realloc(block, size);
    };
    record_.free = [](void*, void* block) { std::free(block); };
    // The callbacks find the counter through this pointer, so the object has to stay at its
    // address while its record is in use.
    record_.user = this;
}

Codepage::Codepage() : interface_(vex_default_allocator(), nullptr) {
    builder_.Interface(kCodepageInterfaceId,
                       reinterpret_cast<PluginInterface*>(static_cast<transcode_interface*>(&interface_)));
}

std::string Python(const std::string& program) {
    char name[] = "/tmp/ling_py_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) {
        throw std::runtime_error("mkstemp");
    }
    std::FILE* file = fdopen(fd, "w");
    std::fputs(program.c_str(), file);
    // Closing flushes the program to disk before python3 reads it by name.
    std::fclose(file);
    FILE* pipe = popen((std::string("python3 ") + name).c_str(), "r");
    std::string output;
    char buffer[4096];
    size_t n;
    while (pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        // Appends by count, so zero bytes in binary output are kept.
        output.append(buffer, n);
    }
    if (pipe != nullptr) {
        pclose(pipe);
    }
    std::remove(name);
    return output;
}

std::string Hex(const std::string& bytes) {
    std::string out;
    // Room for a space, two digits and the terminator.
    char cell[4];
    for (const unsigned char c : bytes) {
        std::snprintf(cell, sizeof cell, out.empty() ? "%02x" : " %02x", c);
        out += cell;
    }
    return out;
}

}  // namespace lingtest
