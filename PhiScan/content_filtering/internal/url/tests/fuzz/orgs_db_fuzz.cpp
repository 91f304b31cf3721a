// The "orgs_db.txt" loader over arbitrary text, then look-ups of small and large ids.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/url/org_db.h"
#include "memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ap::SimpleOrgDB db(std::make_shared<aptest::MemoryFile>(std::string(reinterpret_cast<const char*>(data), size)));
    ap::OrgInfo info;
    for (const uint64_t id : {0ull, 1ull, 3ull, 5ull, 0xFFFFFFull, 0x1000000ull, ~0ull}) db.Find(id, info);
    return 0;
}
