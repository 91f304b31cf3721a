#pragma once

// The sender-IP statistics map of a session's IP analyzer and its stored form: u32 n, then n
// pairs {u32 address, u32 count}, ascending by address, in the machine's byte order (4 + 8n bytes).
// This is the part the database's statistics file needs; the rule-script side comes with the
// analyzer's Lua module.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/file_utils.h"

namespace IpAnalyzer {

class IpAnalyzer {
public:
    explicit IpAnalyzer(const VEXAllocator* allocator);

    size_t GetSerializedSize() const { return 4 + 8 * addresses_.size(); }
    // Writes GetSerializedSize() bytes and returns that size; an empty map writes nothing, 0.
    size_t Serialize(uint32_t* out) const;
    // Replaces the map; data of the wrong length leaves it empty and gives 0, else 4 + 8n.
    size_t Deserialize(const uint32_t* data, size_t length);
    // Merges a stored map, keeping the larger count per address; malformed data throws
    // VEXErrorException (2).
    void Update(const uint32_t* data, size_t length);
    bool HasData() const { return !addresses_.empty(); }

    // Sets the count of an address (for tests and the rule-script side).
    void Set(uint32_t address, uint32_t count) { addresses_[address] = count; }
    // The count, or 0 when absent.
    uint32_t Count(uint32_t address) const;

private:
    using Map = std::map<uint32_t, uint32_t, std::less<uint32_t>,
                         VexStdAllocator<std::pair<const uint32_t, uint32_t>>>;
    // Number of entries stored data of that length holds, or -1 when the length is wrong.
    static int64_t Entries(const uint32_t* data, size_t length);

    Map addresses_;
    Map frequencies_;
};

}  // namespace IpAnalyzer
