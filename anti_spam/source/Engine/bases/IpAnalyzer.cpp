#include "IpAnalyzer.h"

#include <cstring>

#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"

namespace IpAnalyzer {

namespace {

// Stored maps may sit at any offset of a section.
uint32_t At(const uint32_t* data, int64_t index) {
    uint32_t value;
    memcpy(&value, reinterpret_cast<const char*>(data) + 4 * index, 4);
    return value;
}

}  // namespace

IpAnalyzer::IpAnalyzer(const VEXAllocator* allocator)
    : addresses_(Map::allocator_type(allocator)), frequencies_(Map::allocator_type(allocator)) {}

uint32_t IpAnalyzer::Count(uint32_t address) const {
    auto it = addresses_.find(address);
    return it == addresses_.end() ? 0 : it->second;
}

int64_t IpAnalyzer::Entries(const uint32_t* data, size_t length) {
    if (data == nullptr || length < 4) return -1;
    uint32_t n;
    memcpy(&n, data, 4);
    if ((length - 4) % 8 != 0 || (length - 4) / 8 != n) return -1;
    return n;
}

size_t IpAnalyzer::Serialize(uint32_t* out) const {
    if (addresses_.empty()) return 0;
    out[0] = static_cast<uint32_t>(addresses_.size());
    size_t i = 1;
    for (const auto& [address, count] : addresses_) {
        out[i++] = address;
        out[i++] = count;
    }
    return GetSerializedSize();
}

size_t IpAnalyzer::Deserialize(const uint32_t* data, size_t length) {
    addresses_.clear();
    int64_t n = Entries(data, length);
    if (n < 0) return 0;
    for (int64_t i = 0; i < n; ++i) {
        uint32_t address = At(data, 1 + 2 * i);
        uint32_t count = At(data, 2 + 2 * i);
        addresses_[address] = count;
        ++frequencies_[count];
    }
    return 4 + 8 * static_cast<size_t>(n);
}

void IpAnalyzer::Update(const uint32_t* data, size_t length) {
    int64_t n = Entries(data, length);
    if (n < 0) {
        vex_log_error("Invalid data in %hs", "Update");
        throw VEXErrorException(VEX_ERROR_INVALID_DATA);
    }
    for (int64_t i = 0; i < n; ++i) {
        uint32_t address = At(data, 1 + 2 * i);
        uint32_t count = At(data, 2 + 2 * i);
        auto [it, inserted] = addresses_.emplace(address, count);
        if (!inserted && it->second < count) it->second = count;
    }
}

}  // namespace IpAnalyzer
