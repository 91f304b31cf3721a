#pragma once

// The real-time delivery object: collects the host services the real-time library needs, wraps
// them in host callbacks and drives the library through the real-time C functions. It does no
// real-time work itself and has no lock: one thread at a time calls it.

#include "HostCallbacks.h"
#include "LantrelInterfaces.h"
#include "ObjectBases.h"
#include "VEXLantrel.h"
#include "hostlookup/IForwardResolver.h"
#include "netweave/IProxySettingsProvider.h"
#include "ps/IProxySettingsProvider.h"

namespace vex_engine {

class CVEXLantrel : public vex_engine554::IVEXLantrel,
                    public ObjectRoot,
                    public CParentHolder,
                    public CGlobalsInitializer {
public:
    using Interfaces = oxa::Interfaces<vex_engine554::IVEXLantrel, IParentHolder, vex_engine554::IGlobalsInitializer>;

    explicit CVEXLantrel(oxa::IServiceLocator* locator);
    virtual ~CVEXLantrel();

    method_result_t Start(const LantrelStartParams& params, const LantrelHostServices* services) override;
    method_result_t Stop() override;
    method_result_t NeedRestart(uint8_t* answer) override;
    method_result_t SetLogLevel(uint32_t level) override;

    // For tests: what the last start handed over.
    const LantrelHostEnvironment& environment() const { return environment_; }
    const LantrelStartConfig& start_config() const { return config_; }

private:
    void Trace(int32_t level, const char* first, const char* second = nullptr);
    // "Exception (<what>)in <operation>" at the error level.
    void TraceException(const char* what, const char* operation);
    void FreeConfig();
    method_result_t BuildConfig(const LantrelStartParams& params);
    void TakeHostServices(const LantrelHostServices* services);

    VEXAllocator record_;
    LantrelStartConfig config_{};
    void* context_ = nullptr;
    oxa::RefPtr<oxa::IObject> dns_resolver_;
    oxa::RefPtr<hostlookup::IForwardResolver> host_lookup_;
    oxa::RefPtr<ps::IProxySettingsProvider> ps_provider_;
    oxa::RefPtr<netweave::IProxySettingsProvider> netweave_provider_;
    HostCallback dns_pair_{};
    HostCallback host_pair_{};
    HostCallback proxy_pair_{};
    LantrelHostEnvironment environment_{};
    bool started_ = false;
};

}  // namespace vex_engine
