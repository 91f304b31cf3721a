#pragma once

// The IP reputation check: loads librepute, creates and initialises its engine once, and asks it
// about one address at a time with the engine's current scan time-out.

#include <cstdint>
#include <memory>

#include "IReputationEngine.h"
#include "engine.h"
#include "oxa/rtl/object.h"

namespace vexsdk {

inline constexpr int32_t kIpVerdictTimeout = 0;
inline constexpr int32_t kIpVerdictSpam = 3;
inline constexpr int32_t kIpVerdictProbableSpam = 4;
inline constexpr int32_t kIpVerdictClean = 6;

class IpReputation {
public:
    // Throws oxa::CheckResultFailedException with the failing step's code and text, having undone
    // what was done.
    static std::unique_ptr<IpReputation> Load(oxa::IServiceLocator* locator, const EngineSettings& settings);
    virtual ~IpReputation();

    // The module's verdict on the address text; its failures mapped onto SDK codes and thrown.
    int32_t Query(const char* address);

private:
    IpReputation(oxa::IServiceLocator* locator, const EngineSettings& settings);

    oxa::RefPtr<oxa::IServiceLocator> locator_;
    const EngineSettings& settings_;
    void* library_ = nullptr;
    oxa::RefPtr<repute::IReputationEngine> engine_;
};

}  // namespace vexsdk
