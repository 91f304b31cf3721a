/*
 * Counts how often each IPv4 address is added and calls an address external when its count is
 * below a threshold drawn from all counts. AddNewIp feeds two maps: addresses_ holds the count per
 * address, frequencies_ how many times each count value was reached. Threshold takes a cut-off
 * from the keys of frequencies_ and averages the counts in addresses_ from there up. The map
 * travels as a flat block of u32 words, which Deserialize loads in place of the old content and
 * Update merges in. CheckLimits trims the map when a new address takes it over its limit.
 */
#include "IpAnalyzer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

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

uint32_t KeyOf(const VEXIPAddress& address) {
    return (uint32_t{address.p1} << 24) | (uint32_t{address.p2} << 16) | (uint32_t{address.p3} << 8) | address.p4;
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
    // The stored count must match the length exactly: 20 bytes hold (20 - 4) / 8 = 2 pairs. The
    // loops over the pairs rely on this to stay inside the block. Dividing the length, rather than
    // multiplying n, avoids an overflow with a huge n.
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
        // Word 0 is the number of pairs, so pair 0 lies in words 1 and 2, pair 1 in words 3 and 4.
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

int IpAnalyzer::AddNewIp(VEXIPAddress address) {
    const uint32_t key = KeyOf(address);
    try {
        auto it = addresses_.find(key);
        if (it != addresses_.end()) {
            // The count stays at its maximum; one more step would wrap it to 0 and make the most
            // frequent address look unseen.
            if (it->second == 0xFFFFFFFF) {
                vex_log_info("Integer overflow. Ip count will not be increased");
            } else {
                ++it->second;
            }
        } else {
            addresses_.emplace(key, 1);
            const int rc = CheckLimits();
            if (rc != 0) return rc;
            // CheckLimits may have erased the new entry, whose count is just 1, so the old
            // iterator cannot be used. If the address is gone, the call still succeeds and no
            // frequency is recorded.
            it = addresses_.find(key);
            if (it == addresses_.end()) {
                vex_log_info("Ip triggered map compression and was not added");
                return 0;
            }
        }
        // Uses the count after the increase: an address added three times adds one to each of the
        // keys 1, 2 and 3.
        uint32_t& frequency = frequencies_[it->second];
        if (frequency == 0xFFFFFFFF) {
            vex_log_info("Integer overflow. Unique frequency count will not be increased");
        } else {
            ++frequency;
        }
        return 0;
    } catch (const std::bad_alloc&) {
        return VEX_ERROR_NO_MEMORY;
    }
}

// A result of 0 means there is no basis for a verdict, and IsExternal then answers false for any
// address.
uint32_t IpAnalyzer::Threshold() const {
    if (addresses_.size() < 2) return 0;
    uint32_t median = 0;
    if (!frequencies_.empty()) {
        // The middle of the distinct count values, whatever their frequencies: keys 1, 2, 3 and 10
        // give index 2 and so 3.
        median = std::next(frequencies_.begin(), static_cast<long>(frequencies_.size() / 2))->first;
    }
    uint32_t low = 0xFFFFFFFF;
    uint32_t high = 0;
    uint64_t k = 0;
    uint64_t sum = 0;
    for (const auto& [address, count] : addresses_) {
        low = std::min(low, count);
        high = std::max(high, count);
        if (count >= median) {
            ++k;
            sum += count;
        }
    }
    vex_log_debug("Min value in map = %d, max value in map = %d. Number of values in map = %d, number of values "
                  "used to compute mean = %d",
                  low, high, static_cast<int>(addresses_.size()), static_cast<int>(k));
    // Besides avoiding a division by zero, this gives no verdict while all counts are equal or the
    // highest is still under the minimum.
    if (k == 0 || low == high || high < min_count_threshold_) return 0;
    // Stored counts grow across sessions: the sum and the product must not wrap.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(sum) * stat_threshold_;
    // With addresses added 2, 4 and 20 times, frequencies_ has keys 1 to 20 and the cut-off is 11.
    // Only 20 counts towards the mean, so at 100 percent the threshold is 20 * 100 / (1 * 100) =
    // 20, and the first two addresses are external.
    const unsigned __int128 threshold = scaled / (static_cast<unsigned __int128>(k) * 100);
    return threshold > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(threshold);
}

bool IpAnalyzer::IsExternal(VEXIPAddress address) {
    const uint32_t threshold = Threshold();
    if (threshold == 0) return false;
    auto it = addresses_.find(KeyOf(address));
    // An address not in the map counts as external too, once there is a threshold.
    return it == addresses_.end() || it->second < threshold;
}

int IpAnalyzer::CheckLimits() {
    if (addresses_.size() <= max_map_size_) return 0;
    vex_log_info("%hs: max map size limit was exceeded. Map will be reduced. Max map size is %d", "CheckLimits",
                 max_map_size_);
    try {
        std::vector<uint32_t> counts;
        counts.reserve(addresses_.size());
        for (const auto& entry : addresses_) counts.push_back(entry.second);
        std::sort(counts.begin(), counts.end());
        const size_t n = counts.size();
        // For an even number the two middle counts are added in 64 bits, so the sum cannot wrap,
        // and the half is rounded down.
        const uint32_t median = n % 2 == 1 ? counts[n / 2]
                                           : static_cast<uint32_t>((uint64_t{counts[n / 2 - 1]} + counts[n / 2]) / 2);
        for (auto it = addresses_.begin(); it != addresses_.end();) {
            // Keeps only counts strictly above the median: 1, 1, 2, 5 has median 1 and keeps 2 and
            // 5. When all counts are equal, the whole map is emptied.
            it = it->second > median ? std::next(it) : addresses_.erase(it);
        }
        return 0;
    } catch (const std::bad_alloc&) {
        // Without memory for the median the map is dropped whole, so it cannot go on growing past
        // the limit.
        addresses_.clear();
        return VEX_ERROR_NO_MEMORY;
    }
}

}  // namespace IpAnalyzer
