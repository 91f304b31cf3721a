// The container over arbitrary bytes: open it, list it and open and read every entry it names.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ap/error.h"
#include "ap/packed_file.h"
#include "memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const auto container =
            ap::PackedFile::Open(std::make_shared<aptest::MemoryFile>(std::string(reinterpret_cast<const char*>(data), size)));
        // Names are collected first, so that no entry is opened while the listing is still
        // running.
        std::vector<std::string> names;
        container->ForEachEntry([&](const std::string& name) { names.push_back(name); });
        for (const std::string& name : names) {
            // An error in one entry ends only that entry, and the loop goes on to the next name.
            try {
                const auto entry = container->OpenEntry(name);
                if (!entry) continue;
                char chunk[512];
                while (entry->file_read(chunk, sizeof chunk) > 0) {
                }
                // Seeks back to the middle after the entry has been read until file_read returned
                // no more data.
                entry->file_seek(static_cast<int64_t>(entry->file_size() / 2));
            } catch (const ap::Error&) {
            }
        }
    } catch (const ap::Error&) {
    }
    return 0;
}
