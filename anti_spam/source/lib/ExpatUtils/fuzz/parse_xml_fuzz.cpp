// Hostile XML into an XMLTag tree: every failure must be a code, with nothing left behind.
#include <cstdint>
#include <cstring>
#include <vector>

#include "ParsXMLFile.h"
#include "testing/codepage/codepage_context.h"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const dynamic_context_t* codepages = vextest::SharedCodepageContext();
    if (size < 1) return 0;
    const int32_t target = (data[0] & 1) ? 13 : 0;
    std::vector<char> copy(data + 1, data + size);  // exact size, so over-reads are caught
    XMLTag root(vex_default_allocator());
    TEString<char> error(vex_default_allocator());
    ParseXmlBuffer(vex_default_allocator(), codepages, copy.data(), static_cast<int64_t>(copy.size()),
                   &root, &error, target);
    return 0;
}
