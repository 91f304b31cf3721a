/*
 * Helpers for the storage tests: they run the Python script that writes and reads containers
 * independently, build and print byte strings, and wrap storage handles. Script arguments are
 * quoted for the shell, and its exit status and standard output come back together. The allocator
 * recorder passes requests on to the C heap and remembers the largest single one.
 */
#include "fstorage_test_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <stdexcept>

namespace fstest {

namespace {

// Single quotes keep the shell from interpreting anything, but cannot contain a quote, so each one
// closes the string, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
std::string Quote(const std::string& arg) {
    std::string out = "'";
    for (char c : arg) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

}  // namespace

ScriptResult RunFsh1(const std::vector<std::string>& args) {
    std::string command = "python3 " + Quote(FSH1_SCRIPT);
    for (const auto& arg : args) {
        command += " " + Quote(arg);
    }
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        throw std::runtime_error("cannot run " + command);
    }
    std::string output;
    char buffer[4096];
    size_t n;
    // Reads to the end before pclose, so the script cannot block on a full pipe while it is being
    // waited for.
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, n);
    }
    int status = pclose(pipe);
    // A script ended by a signal has no exit code and gives -1, which no normal exit can.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, because a negative char would index outside the digits; 0xab gives "ab".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string Pattern(size_t length, int seed) {
    std::string out(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        // Values wrap after 256 bytes; length 3 with seed 1 gives 01 02 03.
        out[i] = static_cast<char>(i + seed);
    }
    return out;
}

Storage::Storage(const VEXAllocator* alloc) : fs(fstorage_create(alloc)) {
    if (!fs) {
        throw std::runtime_error("fstorage_create failed");
    }
}

Storage::~Storage() { fstorage_destroy(fs); }

std::string SectionBytes(fstorage* fs, uint32_t id) {
    fstorage_section* s = fstorage_find_section(fs, id);
    if (!s || fstorage_section_load(s) != FSTORAGE_OK) {
        return "<missing>";
    }
    const size_t size = fstorage_section_get_size(s);
    const void* data = fstorage_section_get_range(s, 0, size);
    // Null counts as a failure only when bytes were expected, so an empty section gives an empty
    // string.
    if (!data && size) {
        return "<unreadable>";
    }
    return std::string(static_cast<const char*>(data), size);
}

LargestRequest::LargestRequest() {
    // The callbacks find this object through the stored pointer, so it must stay in place while a
    // storage uses the record.
    record_.user = this;
    record_.alloc = [](void* user, size_t size) -> void* {
        auto* self = static_cast<LargestRequest*>(user);
        self->largest_ = size > self->largest_ ? size : self->largest_;
        // malloc(0) may return null, which would look like running out of memory.
        return malloc(size ? size : 1);
    };
    record_.realloc = [](void* user, void* block, size_t size) -> void* {
        auto* self = static_cast<LargestRequest*>(user);
        self->largest_ = size > self->largest_ ? size : self->largest_;
        return realloc(block, size ? size : 1);
    };
    record_.free = [](void*, void* block) { free(block); };
}

}  // namespace fstest
