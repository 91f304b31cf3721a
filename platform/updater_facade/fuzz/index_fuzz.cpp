// The index reader over arbitrary bytes: whatever it accepts is installable.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update_index.h"

// Anything ParseIndex accepts is checked again here, so a parser change that lets a bad path,
// digest length or size through ends in abort, which libFuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<ufacade::IndexEntry> entries;
    if (ufacade::ParseIndex(std::string_view(reinterpret_cast<const char*>(data), size), entries) != 0) return 0;
    for (const ufacade::IndexEntry& entry : entries) {
        if (!ufacade::IsInstallablePath(entry.path) || entry.sha256.size() != 64 || entry.size > ufacade::kMaxFileSize) {
            std::abort();
        }
    }
    return 0;
}
