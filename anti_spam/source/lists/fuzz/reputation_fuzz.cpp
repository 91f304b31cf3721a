// Address and name blocks come from bases: attach and search arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "ReputationLists.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const queries[] = {"0.0.0.0", "10.1.2.3", "255.255.255.255", "1.2.3.0/24", "128.0.0.1/1"};
    try {
        // Attach may refuse the bytes with std::invalid_argument, which counts as a normal outcome
        // and skips the queries.
        IPListIndex index;
        index.Attach(data, size);
        for (const char* query : queries) index.Contains(query);
    } catch (const std::invalid_argument&) {
    }
    StringListIndex names;
    names.Attach(data, size);
    // The copy adds the NUL that raw input may lack, so input "ab\0cd" asks for "ab", the block's
    // own first text.
    std::string tail(reinterpret_cast<const char*>(data), size > 16 ? 16 : size);
    names.Contains(tail.c_str());
    names.Contains("");
    names.Contains("example.test");
    return 0;
}
