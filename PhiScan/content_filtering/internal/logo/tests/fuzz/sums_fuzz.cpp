// The "sums_db" loader over arbitrary text, then checks of present and absent ids.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/logo/sums_db.h"
#include "memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ap::SumsDB sums(std::make_shared<aptest::MemoryFile>(std::string(reinterpret_cast<const char*>(data), size)));
    const float measured[4] = {0.5f, 0.25f, 0.125f, 0.0625f};
    for (const int32_t id : {0, 1, -1, 2, INT32_MAX, INT32_MIN}) sums.Check(id, measured);
    return 0;
}
