#pragma once

#include <fcntl.h>

#include <cstdint>
#include <string>

#include "fstorage.h"
#include "testing/engine/context_builder.h"
#include "transcode_object.h"
#include "testing/temp_dir.h"

namespace lingtest {

// A writable storage in a file of its own, closed with the test; Reopen gives a fresh read-only
// handle on what was appended.
class Base {
public:
    explicit Base(const VEXAllocator* allocator = vex_default_allocator());
    ~Base();
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;
    fstorage* get() const { return fs_; }
    operator fstorage*() const { return fs_; }
    // Appends and reconnects read-only.
    fstorage* Reopen(bool append = true);
    // Puts bytes into a section (created when absent).
    void Put(uint32_t id, const std::string& bytes);
    std::string Get(uint32_t id);

private:
    const VEXAllocator* allocator_;
    vextest::TempDir dir_;
    std::string path_;
    fstorage* fs_ = nullptr;
};

// A heap allocator that remembers the largest block asked for.
class LargestRequest {
public:
    LargestRequest();
    operator const VEXAllocator*() const { return &record_; }
    size_t largest() const { return largest_; }

private:
    VEXAllocator record_;
    size_t largest_ = 0;
};

// The code-page conversion library's interface, registered in a library context of its own.
class Codepage {
public:
    Codepage();
    const dynamic_context_t* context() { return builder_.get(); }
    transcode_interface* get() { return &interface_; }

private:
    TranscodeInterface interface_;
    vextest::ContextBuilder builder_;
};

// Runs a Python 3 program and gives its standard output.
std::string Python(const std::string& program);

// Bytes as "0a 1b ...".
std::string Hex(const std::string& bytes);

}  // namespace lingtest
