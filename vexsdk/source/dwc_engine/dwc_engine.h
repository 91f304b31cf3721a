#pragma once

// The SDK's side of the cloud: loads the network and cloud-client facade modules, publishes the
// facade's classes for every module that reaches the cloud through the service locator, configures
// the client, keeps the cloud object cache with its cleaning job, and asks the cloud about the URLs
// of a message.

#include <cstdint>
#include <string>
#include <vector>

#include "cloud_client/dwc_client.h"
#include "common/scheduled_task.h"
#include "common/service_maker.h"
#include "dwc_engine/dwc_object_cache.h"
#include "dwc_engine/dwc_switch.h"
#include "oxa/rtl/object.h"
#include "url_reputation.h"

namespace vexsdk {

struct DwcSettings {
    std::string update_dir;
    uint64_t cache_size = 0;  // bytes; 0: no cache
    uint32_t timeout_ms = 0;  // 0: no limit
};

inline constexpr uint32_t kDwcCacheCleaningPeriodMs = 10000;

// The configuration's time-out field: all ones for none, else whole seconds, at least 1.
uint32_t DwcTimeoutSeconds(uint32_t timeout_ms);
dwc::DwcClientConfig MakeDwcClientConfig(uint32_t timeout_ms);

class DwcEngine final : public UrlReputationClient, oxa::NonCopyable {
public:
    // Throws: the service maker's failures as they are; later failures after the level-300
    // "Error initializing DWC engine: " line and a Shutdown.
    DwcEngine(oxa::IServiceLocator* locator, const DwcSettings& settings, DwcSwitch* dwc_switch,
              SecondsClock clock = WallClockSeconds);
    ~DwcEngine() override;

    // Called from several scan threads at once. A time-out answers all false; other failures throw.
    UrlReputationVerdict RequestUrlReputation(const std::vector<std::string>& urls) override;
    // Withdraws every publication; the first failing withdrawal throws.
    void Shutdown();

    DwcObjectCache* cache() const { return cache_.get(); }

private:
    void Initialize();

    oxa::RefPtr<oxa::IServiceLocator> locator_;
    // Fetched once here: scan threads read it concurrently afterwards.
    oxa::RefPtr<oxa::ITracer> tracer_;
    uint64_t cache_limit_;
    uint32_t timeout_ms_;
    DwcSwitch* switch_;
    oxa::RefPtr<DwcObjectCache> cache_;
    ScheduledTask cleaning_;
    ServiceMaker network_;
    ServiceMaker facade_;
    oxa::RefPtr<oxa::IObject> client_;
    oxa::RefPtr<dwc::IUrlReputationService> url_reputation_;
};

}  // namespace vexsdk
