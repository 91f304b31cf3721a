/*
 * Keeps announced stamps in ascending order up to a limit, and lets a configuration list set that
 * limit and the engine version.
 */
#include "lantrel/OfflineStamps.h"

namespace lantrel {

bool OfflineStamps::Register(uint64_t stamp, uint64_t* released) {
    // With limit 2, registering 10, 20 and 30 releases 10; another 30 or a late 25 is then
    // ignored.
    if (!stamps_.empty() && stamps_.back() >= stamp) return false;
    stamps_.push_back(stamp);
    if (stamps_.size() <= limit_) return false;
    *released = stamps_.front();
    stamps_.erase(stamps_.begin());
    return true;
}

void ApplyProviderConfig(const dwc::ClientConfigList& list, OfflineStamps& stamps, dwc::VersionInfoWithBuild& version) {
    dwc::VersionInfoWithBuild announced;
    for (int64_t i = 0; i < list.size(); ++i) {
        if (const uint32_t* limit = list[i].Get_Provider_OldestBigUpdate()) stamps.SetLimit(*limit);
        if (const dwc::VersionInfoWithBuild* with_build = list[i].Get_EngineVersionWithBuild()) announced = *with_build;
    }
    version = announced;
}

}  // namespace lantrel
