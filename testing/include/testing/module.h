#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vextest {

// A shared object opened with dlopen for the lifetime of the object.
class Module {
public:
    explicit Module(const std::filesystem::path& path, int flags = 0);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // The address of an exported symbol, or null.
    void* Find(const char* name) const;

    // The symbol as a pointer of type T; a missing symbol fails the calling test.
    template <typename T>
    T Get(const char* name) const {
        return reinterpret_cast<T>(Require(name));
    }

    // Closes the module before the object dies; true when dlclose succeeded.
    bool Close();

    const std::filesystem::path& path() const { return path_; }

private:
    void* Require(const char* name) const;

    std::filesystem::path path_;
    void* handle_ = nullptr;
};

// Names of the symbols a shared object defines in its dynamic table (nm -D --defined-only),
// without those the linker itself adds (_init, _fini, __bss_start, _edata, _end).
std::vector<std::string> ExportedSymbols(const std::filesystem::path& path);

}  // namespace vextest
