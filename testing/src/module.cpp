/*
 * Holds a shared object open for the lifetime of a Module and looks symbols up in it; separately,
 * lists a library's exported names by reading the output of nm. Lookups depend on the handle: once
 * Close has cleared it, Find gives null and Require records a test failure as well.
 */
#include "testing/module.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace vextest {

Module::Module(const std::filesystem::path& path, int flags) : path_(path) {
    handle_ = dlopen(path.c_str(), flags ? flags : RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        throw std::runtime_error(std::string("dlopen: ") + dlerror());
    }
}

Module::~Module() { Close(); }

bool Module::Close() {
    if (!handle_) {
        return true;
    }
    int rc = dlclose(handle_);
    // Cleared even when dlclose fails, so the destructor cannot close the handle a second time; a
    // repeated Close returns true.
    handle_ = nullptr;
    return rc == 0;
}

void* Module::Find(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

void* Module::Require(const char* name) const {
    void* symbol = Find(name);
    if (!symbol) {
        ADD_FAILURE() << path_ << " does not export " << name;
    }
    return symbol;
}

std::vector<std::string> ExportedSymbols(const std::filesystem::path& path) {
    std::string command = "nm -D --defined-only --format=posix '" + path.string() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) {
        throw std::runtime_error("cannot run " + command);
    }
    // The linker may define these itself, so they say nothing about what the library's sources
    // export.
    static const std::array<std::string, 5> kLinkerSymbols = {"_init", "_fini", "__bss_start", "_edata",
                                                              "_end"};
    std::vector<std::string> names;
    std::array<char, 4096> line;
    while (fgets(line.data(), line.size(), pipe.get())) {
        std::istringstream fields(line.data());
        std::string name;
        // The POSIX format puts the name first: of "vex_test_bump T 1139 1a" only "vex_test_bump"
        // is kept.
        fields >> name;
        if (!name.empty() &&
            std::find(kLinkerSymbols.begin(), kLinkerSymbols.end(), name) == kLinkerSymbols.end()) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace vextest
