#pragma once

// A private temporary folder for one fuzz run, removed at exit.

#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace pqmfuzz {

inline const std::string& Folder() {
    static const std::string folder = [] {
        char name[] = "/tmp/pqm-fuzz-XXXXXX";
        const char* made = mkdtemp(name);
        std::string path = made != nullptr ? made : "/tmp";
        static std::string removed;
        removed = path;
        atexit([] {
            const std::string command = "rm -rf '" + removed + "'";
            if (removed != "/tmp" && system(command.c_str()) != 0) {
            }
        });
        return path;
    }();
    return folder;
}

inline void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) return;
    if (size > 0) fwrite(data, 1, size, file);
    fclose(file);
}

}  // namespace pqmfuzz
