#pragma once

// What the data manager keeps of the command port's news: the offline base time stamps the
// engine announced, and the limit and the engine version its configuration sets.

#include <cstdint>

#include "cloud_records/ClientConfig.h"
#include "lantrel/LantrelText.h"

namespace lantrel {

class OfflineStamps {
public:
    static constexpr uint32_t kDefaultLimit = 2;

    explicit OfflineStamps(const VEXAllocator* allocator) : stamps_(MakeArray<uint64_t>(allocator)) {}

    // Keeps a stamp newer than every kept one. When that makes more than the limit, the oldest
    // leaves and is returned through `released` with true: the compiler may drop what it holds.
    // Throws VEXErrorException 3 when memory runs out.
    bool Register(uint64_t stamp, uint64_t* released);

    void SetLimit(uint32_t limit) { limit_ = limit; }
    uint32_t limit() const { return limit_; }
    const Array<uint64_t>& stamps() const { return stamps_; }

private:
    Array<uint64_t> stamps_;  // ascending
    uint32_t limit_ = kDefaultLimit;
};

// The data manager's items of a configuration list, in order: each "Provider_OldestBigUpdate"
// sets the limit; the version becomes the last "EngineVersionWithBuild", or 0.0.0.0 without one.
void ApplyProviderConfig(const dwc::ClientConfigList& list, OfflineStamps& stamps, dwc::VersionInfoWithBuild& version);

}  // namespace lantrel
