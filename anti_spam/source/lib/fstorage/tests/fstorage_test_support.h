#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "DIdavo/VEXAllocator.h"
#include "fstorage.h"

namespace fstest {

// Runs the independent format script with the arguments; returns its exit status and output.
struct ScriptResult {
    int status;
    std::string output;
};
ScriptResult RunFsh1(const std::vector<std::string>& args);

std::string Hex(const std::string& bytes);

// The bytes 0, 1, 2 ... of the given length, as the data of a section.
std::string Pattern(size_t length, int seed = 0);

// A storage handle that is destroyed with the test.
struct Storage {
    explicit Storage(const VEXAllocator* alloc = vex_default_allocator());
    ~Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    fstorage* get() const { return fs; }
    operator fstorage*() const { return fs; }
    fstorage* fs;
};

// The data of a section as text, loading it first.
std::string SectionBytes(fstorage* fs, uint32_t id);

// A heap allocator that remembers the largest block asked for.
class LargestRequest {
public:
    LargestRequest();
    const VEXAllocator* get() const { return &record_; }
    size_t largest() const { return largest_; }

private:
    VEXAllocator record_;
    size_t largest_ = 0;
};

}  // namespace fstest
